#pragma once
// Operations that move or combine pixels without resampling: flip, crop, paste and overlay.
#include <cstdint>

#include "imaging/image.h"
#include "platform/result.h"

namespace tessera::imaging {

// Mirrors the image left to right in place (column c goes to column width - 1 - c).
void flip_horizontal(Image& image);

// A copy of the sub-rectangle at (x, y) of width x height, in the image's colour type. The
// rectangle is clamped to the image: the origin to at most the image's width and height, each
// side to what lies beyond the origin. Fails only when the copy cannot be allocated.
Result<Image> crop(const Image& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// Copies `top` into `base` with its top-left corner at (x, y), replacing the pixels it covers;
// only the part over the base is used. Both images must have the same colour type.
Result<void> paste(Image& base, const Image& top, int64_t x, int64_t y);

// Composites the 8-bit RGBA `top` over the 8-bit RGBA `base` with its top-left corner at
// (x, y), source-over on straight alpha; only the part over the base is used. A top alpha of 0
// leaves the base pixel, 255 replaces it; otherwise, with values scaled to 0..1 in single
// precision, alpha = at + ab - at * ab and colour = (ct * at + cb * ab * (1 - at)) / alpha,
// both brought back to 8 bits by truncation.
Result<void> overlay(Image& base, const Image& top, int64_t x, int64_t y);

}  // namespace tessera::imaging
