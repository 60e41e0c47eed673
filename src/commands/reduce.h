#pragma once
// Reduce and re-encode: one task loads an image, resizes it when asked and writes it as JPEG or
// lossy WebP at a reduced quality, as a one-page PDF, or by the save path's extension.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "imaging/image.h"
#include "platform/result.h"

namespace tessera::commands {

struct ReduceTask;
class FreeOutputNames;

struct TargetSize {
  uint32_t width = 0, height = 0;
};

// The size a task asks for, or none when the image keeps its size. `resize_pct` wins over
// `resize_w`; `resize_h` alone changes nothing. Each side is at least 1.
std::optional<TargetSize> reduce_target_size(uint32_t width, uint32_t height, float resize_pct,
                                             uint32_t resize_w, uint32_t resize_h, bool keep_ratio);

// Encoder quality from the page's reduction: 95 - quality_pct, at least 1.
uint8_t reduce_quality(uint32_t quality_pct);

// The output kind, lower-cased: the source's extension for "original" (exactly; "jpg" when the
// source has none), else `output_format` itself.
std::string reduce_output_kind(std::string_view output_format, std::string_view src_path);

// Lossy WebP at quality q from 8-bit RGBA (libwebp's default preset, alpha compression on).
// The bytes a reduce task holds at its peak when its source decodes to width x height pixels of
// `type`: the source, its resized copy, the conversion for the output kind and the encoder's
// memory, as far as they are held at once. Claimed with the task's decode.
uint64_t reduce_peak_bytes(const ReduceTask& task, uint32_t width, uint32_t height,
                           imaging::ColorType type);

Result<std::vector<uint8_t>> encode_webp_lossy(const imaging::Image& rgba, uint8_t quality);

// A one-page PDF titled "Image" from 8-bit RGB: one pixel per point, the image uncompressed with
// interpolation on, inside the optional-content layer "Layer 1".
Result<std::vector<uint8_t>> encode_pdf(const imaging::Image& rgb);

// Carries out one task: nothing, or the text of the step that failed. A result that the output
// format cannot hold fails with the writer's text before the image is resized.
Result<void> reduce_task(const ReduceTask& task, FreeOutputNames* names = nullptr);

// Carries out one task; true when the output file was written. The result is written beside
// the target under a temporary name and replaces it only when complete, so a failed task leaves
// an existing file whole (with `names`, it takes a free name instead). Every failure, including
// a failed allocation, gives false.
bool reduce_one(const ReduceTask& task, FreeOutputNames* names = nullptr);

// Display text of a failed save of the PDF writer (its own wording).
std::string pdf_error_text(const std::exception& error);
// Display text of a failed file write: the system's message, then " (os error N)".
std::string io_error_text(const std::error_code& error);

}  // namespace tessera::commands
