/*
 * Pixel operations that never resample. flip_horizontal swaps pixels within each row in place, and
 * crop clamps its rectangle to the image and copies rows into a new image. paste and overlay both
 * call overlap to clip the placed image to the base before they touch any rows: paste copies whole
 * row spans, while overlay blends each 8-bit RGBA pixel. Only crop allocates, and it reports
 * running out of memory as a failure instead of throwing.
 */
#include "imaging/compose.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace tessera::imaging {

void flip_horizontal(Image& image) {
  size_t bpp = bytes_per_pixel(image.type());
  // Holds one pixel while two are swapped, so bytes_per_pixel must not exceed its 16 bytes.
  uint8_t tmp[16];
  for (uint32_t y = 0; y < image.height(); ++y) {
    uint8_t* row = image.row(y);
    // l and r close in from both ends until they meet. For width 5 the pairs (0,4) and (1,3) are
    // swapped and column 2 stays put; a width of 0 or 1 swaps nothing.
    for (uint32_t l = 0, r = image.width(); l + 1 < r; ++l) {
      --r;
      std::memcpy(tmp, row + l * bpp, bpp);
      std::memcpy(row + l * bpp, row + size_t(r) * bpp, bpp);
      std::memcpy(row + size_t(r) * bpp, tmp, bpp);
    }
  }
}

Result<Image> crop(const Image& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // Clamping example: on an image 10 wide, x = 8 with width 5 gives width 2. x = 12 becomes 10
  // with width 0, which yields an empty image.
  x = std::min(x, image.width());
  y = std::min(y, image.height());
  width = std::min(width, image.width() - x);
  height = std::min(height, image.height() - y);
  try {
    Image out(width, height, image.type());
    // An empty result is returned before any row is read, because with width or height 0 there is
    // nothing to copy.
    if (out.empty()) return out;
    size_t bpp = bytes_per_pixel(image.type());
    for (uint32_t r = 0; r < height; ++r)
      std::memcpy(out.row(r), image.row(y + r) + size_t(x) * bpp, out.row_bytes());
    return out;
  } catch (const std::bad_alloc&) {
    return fail("Not enough memory for a " + std::to_string(width) + " x " +
                std::to_string(height) + " image");
  }
}

namespace {
// The part of `top` placed at (x, y) that lies over `base`: columns [x0, x1), rows [y0, y1)
// of the base. Empty when it lies wholly beside it.
struct Overlap {
  int64_t x0, y0, x1, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};
Overlap overlap(const Image& base, const Image& top, int64_t x, int64_t y) {
  const int64_t bw = base.width(), bh = base.height();
  // Negative x or y is clamped to 0 below. For example, a top 10 wide at x = -4 over a base 8 wide
  // gives base columns [0, 6), read from top column 4 on.
  if (x >= bw || y >= bh) return {0, 0, 0, 0};
  // x < bw and the sides are 32-bit, so x + width cannot overflow.
  return {std::max<int64_t>(x, 0), std::max<int64_t>(y, 0),
          std::min<int64_t>(x + int64_t(top.width()), bw),
          std::min<int64_t>(y + int64_t(top.height()), bh)};
}
}  // namespace

Result<void> paste(Image& base, const Image& top, int64_t x, int64_t y) {
  if (base.type() != top.type()) return fail("Images of different colour types cannot be pasted");
  Overlap o = overlap(base, top, x, y);
  if (o.empty()) return {};
  size_t bpp = bytes_per_pixel(base.type());
  size_t len = size_t(o.x1 - o.x0) * bpp;
  // by starts at y0, and y0 is at least y, so by - y is never negative and always names a row
  // inside top.
  for (int64_t by = o.y0; by < o.y1; ++by)
    std::memcpy(base.row(uint32_t(by)) + size_t(o.x0) * bpp,
                top.row(uint32_t(by - y)) + size_t(o.x0 - x) * bpp, len);
  return {};
}

Result<void> overlay(Image& base, const Image& top, int64_t x, int64_t y) {
  if (base.type() != ColorType::Rgba8 || top.type() != ColorType::Rgba8)
    return fail("Overlay needs two 8-bit RGBA images");
  Overlap o = overlap(base, top, x, y);
  if (o.empty()) return {};
  for (int64_t by = o.y0; by < o.y1; ++by) {
    uint8_t* b = base.row(uint32_t(by)) + size_t(o.x0) * 4;
    const uint8_t* t = top.row(uint32_t(by - y)) + size_t(o.x0 - x) * 4;
    for (int64_t n = o.x1 - o.x0; n > 0; --n, b += 4, t += 4) {
      uint8_t ta = t[3];
      // Fully transparent and fully opaque top pixels skip the float blend, and those two cases
      // are exact.
      if (ta == 0) continue;
      if (ta == 255) {
        std::memcpy(b, t, 4);
        continue;
      }
      const float at = ta / 255.0f, ab = b[3] / 255.0f;
      const float alpha = at + ab - at * ab;
      for (int c = 0; c < 3; ++c) {
        float ct = t[c] / 255.0f, cb = b[c] / 255.0f;
        float v = (ct * at + cb * ab * (1.0f - at)) / alpha;
        // The cast truncates rather than rounds; min only guards the 255 end.
        b[c] = uint8_t(std::min(255.0f, v * 255.0f));
      }
      b[3] = uint8_t(std::min(255.0f, alpha * 255.0f));
    }
  }
  return {};
}

}  // namespace tessera::imaging
