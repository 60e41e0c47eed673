#pragma once
// Exact resize to a given width and height, whatever the aspect ratio, colour type kept.
#include <functional>

#include "imaging/image.h"
#include "platform/result.h"

namespace tessera::imaging {

enum class Filter : uint8_t {
  Nearest,   // the source pixel under each target pixel's centre
  Triangle,  // linear interpolation (radius 1, widened by the reduction factor)
  Lanczos3,  // windowed sinc of radius 3 (widened by the reduction factor)
};

// Separable: one pass along each axis with weights computed once per axis. When reducing, the
// filter is stretched by the reduction factor so every source pixel contributes; windows are
// clipped at the edges and their weights renormalised. A target equal to the source size gives
// a plain copy. Fails only when the result cannot be allocated. The pixels do not depend on
// `threads`.
Result<Image> resize(const Image& image, uint32_t width, uint32_t height, Filter filter,
                     Threads threads = Threads::One);

// An image that exists only row by row: `row(y, scratch)` gives row y's samples (row_bytes()
// bytes), as a pointer of its own, or written into `scratch` (row_bytes() bytes) and `scratch`
// returned, or null for a row whose every byte is 0. It may be called from several threads at
// once, each with its own scratch, and more than once for the same row.
struct RowSource {
  uint32_t width = 0, height = 0;
  ColorType type = ColorType::Rgba8;
  std::function<const uint8_t*(uint32_t y, uint8_t* scratch)> row;
  size_t row_bytes() const { return size_t(width) * bytes_per_pixel(type); }
};

// resize() of the image that `source` gives row by row, with the same pixels, without the
// whole source in memory.
Result<Image> resize_rows(const RowSource& source, uint32_t width, uint32_t height, Filter filter,
                          Threads threads = Threads::One);

// The filter kernel at distance x (in source pixels of an unscaled filter) and its radius.
double filter_kernel(Filter filter, double x);
double filter_radius(Filter filter);

}  // namespace tessera::imaging
