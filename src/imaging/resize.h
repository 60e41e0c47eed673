#pragma once
// Exact resize to a given width and height, whatever the aspect ratio, colour type kept.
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
// a plain copy. Fails only when the result cannot be allocated.
Result<Image> resize(const Image& image, uint32_t width, uint32_t height, Filter filter);

// The filter kernel at distance x (in source pixels of an unscaled filter) and its radius.
double filter_kernel(Filter filter, double x);
double filter_radius(Filter filter);

}  // namespace tessera::imaging
