#pragma once
// The helpers the image commands share: loading and saving image files, output names, the PNG
// data URLs the pages display, size texts and the preview fit.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "imaging/codecs/codec.h"
#include "imaging/image.h"
#include "platform/result.h"

namespace tessera::commands {

// Reads an image file into a decoded image of the file's own colour type. The content decides
// the format, the extension only when the leading bytes name none. Failures: the file system's
// text, "The file extension `.\"xyz\"` was not recognized as an image format", "The image format
// could not be determined", "Memory limit exceeded" (decoded pixels above 512 MiB), or the
// decoder's text.
Result<imaging::Image> load_image(std::string_view path);

// Width and height from the file's header alone (format by content, else by extension): no
// pixels decoded, no budget.
Result<imaging::Size> read_header_size(std::string_view path);

// Writes `image` to `save_path`: as JPEG at quality 90 (alpha dropped) when `src_path` ends in
// jpg or jpeg, any letter case; otherwise in the format that the save path's extension names,
// with the format's defaults. Missing folders are created first. The file is written under a
// temporary name beside the target and replaces it only when complete, so a failed save leaves
// an existing file whole; a save path that names no writable format fails before anything is
// written.
Result<void> save_image(const imaging::Image& image, std::string_view src_path,
                        std::string_view save_path);

// Writes finished file bytes the same way (temporary file, then replace).
Result<void> write_output_file(std::string_view save_path, std::span<const uint8_t> bytes);

// Creates the parent folder of `path` with every missing folder above it. Nothing to do for a
// path without parent or a bare file name.
Result<void> ensure_parent_dir(std::string_view path);

// `path` itself when nothing exists there; otherwise the first free name of the series
// parent/stem_1.ext ... stem_9, stem_0 (a stem ending in a digit steps that digit instead,
// without carry). None when all ten last digits are taken.
std::optional<std::string> unique_output_path(std::string_view path);

// The same series, but each name is claimed by creating an empty file there exclusively, so
// that concurrent callers never get the same name. Creates the parent folder when missing.
// None when no name of the series could be claimed.
std::optional<std::string> reserve_output_path(std::string_view path);

// "data:image/png;base64," and the Base64 text of the image as a PNG file, colour type kept.
// Fails with the PNG encoder's text (a zero side, a floating-point image).
Result<std::string> encode_png_data_url(const imaging::Image& image);

// "512 bytes", "1.50 KB" (/1,024), "5.12 MB" (/1,024,000), "1.05 GB" (/1,024,000,000).
std::string format_file_size(uint64_t bytes);

struct Fit {
  double scale = 1;  // at most 1
  uint32_t width = 1, height = 1;
};
// The scale that fits width x height into max_w x max_h without enlarging, and the fitted sides
// (rounded half away from zero, each at least 1).
Fit fit_scale(uint32_t width, uint32_t height, uint32_t max_w, uint32_t max_h);

// The image shrunk into the box with the triangle filter, or the image itself, not copied,
// when it already fits.
imaging::Image fit_preview(imaging::Image image, uint32_t max_w, uint32_t max_h);

}  // namespace tessera::commands
