#pragma once
// The library's entry points for whole files held in memory: recognise the format (the content
// first, then the path's extension), read the size from the header, decode under the budget,
// and encode by format or by extension.
#include <functional>
#include <optional>
#include <string_view>

#include "imaging/codecs/codec.h"
#include "imaging/formats.h"
#include "imaging/image.h"
#include "platform/result.h"

namespace tessera::imaging {

// The format of a file: named by its first 16 bytes, else by `extension` (the path's extension
// without the dot, or nullopt when the path has none). Fails with
// "The file extension `.\"xyz\"` was not recognized as an image format" or, without an
// extension, "The image format could not be determined". AVIF is recognised but not read.
Result<Format> detect_format(std::span<const uint8_t> file,
                             std::optional<std::string_view> extension);

// Width and height from the header alone: no pixels decoded, no budget.
Result<Size> read_image_size(std::span<const uint8_t> file,
                             std::optional<std::string_view> extension);

// Fills `out` from `offset` of a file on: the count read, fewer only where the file ends.
using ReadAt = std::function<Result<size_t>(uint64_t offset, std::span<uint8_t> out)>;
// read_image_size of a TIFF file of `size` bytes, reading only what its header and first
// directory take (a TIFF's directory may lie anywhere in the file).
Result<Size> read_tiff_size(uint64_t size, const ReadAt& read_at);

// The file's first image in its own colour type; "Memory limit exceeded" when its pixels would
// exceed `budget`, decided from the header before any pixel is allocated.
Result<Image> decode_image(std::span<const uint8_t> file, std::optional<std::string_view> extension,
                           uint64_t budget = kDecodeBudget);

// Pixels of the file's first image from (x, y) on: `image` holds the part of the image whose
// top-left pixel is the image's pixel (x, y).
struct ImagePart {
  Image image;
  uint32_t x = 0, y = 0;
};

// The part of the file's first image that the rectangle x1 <= x < x2, y1 <= y < y2 covers, in
// the image's own colour type, with the same pixels, texts and budget as decode_image: cutting
// the rectangle (shifted by the part's origin) out of the part gives what cutting it out of the
// whole image gives. Where the decoder can stop early and skip (JPEG), only that part is
// decoded; otherwise, and when the rectangle covers none of the image, the part is the whole
// image at (0, 0).
Result<ImagePart> decode_image_part(std::span<const uint8_t> file,
                                    std::optional<std::string_view> extension, int64_t x1,
                                    int64_t y1, int64_t x2, int64_t y2,
                                    uint64_t budget = kDecodeBudget);

// The format that an extension names and that the library writes. Nothing is written, so a
// caller that asks first leaves an existing file untouched when this fails.
Result<Format> writable_format(std::optional<std::string_view> extension);

// The whole file in `format` with that format's default settings.
Result<Bytes> encode_image(const Image& image, Format format);
// writable_format, then encode_image.
Result<Bytes> encode_for_extension(const Image& image, std::optional<std::string_view> extension);

// Whether encode_image takes an image of these sides and colour type: the encoder's own refusal
// text when it does not. Lets a caller fail before it resizes or converts for a result that the
// writer would refuse anyway.
Result<void> check_encodable(Format format, uint32_t width, uint32_t height, ColorType type);
// The same for encode_jpeg (a zero side, or a side above 65535 pixels).
Result<void> check_jpeg_encodable(uint32_t width, uint32_t height);

// JPEG at `quality` (1 to 100), baseline, 4:2:0 for colour. Meant for 8-bit grey and RGB; other
// types are converted as image_for_jpeg does (alpha dropped, samples scaled to 8 bits).
Result<Bytes> encode_jpeg(const Image& image, int quality);
// PNG with the colour type kept (the eight integer types; float types are refused).
Result<Bytes> encode_png(const Image& image);
// The same PNG compressed for speed rather than size, for images that stay in the program;
// with the worker pool, a large image is filtered and compressed in pieces at once (the pixels
// are the same either way).
Result<Bytes> encode_png_fast(const Image& image, Threads threads = Threads::One);
// The same, handed to `sink` as one span that is valid only during the call (it saves copying
// a large file out of the encoder's own buffer).
Result<void> encode_png_fast_to(const Image& image,
                                const std::function<void(std::span<const uint8_t>)>& sink,
                                Threads threads = Threads::One);

// The extension text as load failures quote it: `."ext"`.
std::string quoted_extension(std::string_view extension);

}  // namespace tessera::imaging
