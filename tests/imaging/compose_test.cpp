/*
 * Tests the compose and convert functions: horizontal flip, crop with clamping, paste and overlay
 * at offsets that may fall partly or wholly off the base, and conversion between integer, float,
 * grey and alpha layouts. Each test builds its input from pattern() or hand-written bytes. It then
 * checks the result byte for byte, or through max_diff, against values worked out in the test
 * itself. Overlay is checked two ways: against a double-precision source-over reference, and
 * against exact single-precision results at one pixel.
 */
#include "imaging/compose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "imaging/convert.h"
#include "test_support.h"

using namespace tessera::imaging;
using namespace tessera::imaging::testing;

TEST(Flip, MirrorsColumnsOfEveryWidth) {
  // Widths 1, 2, 5 and 6 cover a single column and both even and odd counts, so the middle column
  // of an odd width must stay where it is.
  for (uint32_t w : {1u, 2u, 5u, 6u}) {
    Image src = pattern(w, 3, ColorType::Rgb16);
    Image img = src.clone();
    flip_horizontal(img);
    // Output column x must equal source column w - 1 - x; an Rgb16 pixel is three 16-bit channels,
    // so 6 bytes.
    for (uint32_t y = 0; y < 3; ++y)
      for (uint32_t x = 0; x < w; ++x)
        ASSERT_EQ(std::memcmp(img.row(y) + x * 6, src.row(y) + (w - 1 - x) * 6, 6), 0);
  }
}

TEST(Crop, CopiesTheRectangleClampedToTheImage) {
  Image src = pattern(10, 8, ColorType::La16);
  struct Case {
    // ew and eh are the width and height expected after the rectangle is clamped to the 10 x 8
    // source.
    uint32_t x, y, w, h, ew, eh;
  };
  // Example: at (7, 6) a 10 x 10 request keeps 10 - 7 = 3 columns and 8 - 6 = 2 rows. A start past
  // the right or bottom edge still succeeds, giving a width or height of 0.
  for (auto c : {Case{2, 3, 4, 2, 4, 2}, Case{0, 0, 10, 8, 10, 8}, Case{7, 6, 10, 10, 3, 2},
                 Case{12, 3, 4, 4, 0, 4}, Case{3, 9, 2, 2, 2, 0}}) {
    auto out = crop(src, c.x, c.y, c.w, c.h);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->type(), ColorType::La16);
    ASSERT_EQ(out->width(), c.ew);
    ASSERT_EQ(out->height(), c.eh);
    // The ew > 0 test skips the row comparison for zero-width results; an La16 pixel is 4 bytes.
    for (uint32_t y = 0; c.ew > 0 && y < c.eh; ++y)
      ASSERT_EQ(std::memcmp(out->row(y), src.row(c.y + y) + c.x * 4, c.ew * 4), 0);
  }
}

TEST(Paste, ReplacesOnlyTheCoveredPart) {
  Image base(6, 4, ColorType::Rgba8);
  std::memset(base.data(), 0, base.size_bytes());
  Image top(3, 3, ColorType::Rgba8);
  std::memset(top.data(), 7, top.size_bytes());
  // At (-1, 2) the 3 x 3 top spans base columns -1..1 and rows 2..4, which clip to columns 0..1
  // and rows 2..3, so only those pixels turn to 7.
  ASSERT_TRUE(paste(base, top, -1, 2).has_value());
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 6; ++x)
      EXPECT_EQ(base.row(y)[x * 4], (y >= 2 && x < 2) ? 7 : 0) << x << "," << y;
  // A top of another colour type is refused, even though it fits.
  EXPECT_FALSE(paste(base, pattern(2, 2, ColorType::Rgb8), 0, 0).has_value());
}

namespace {
// Source-over on straight alpha computed in double, for comparison.
void ref_over(const uint8_t* t, uint8_t* b) {
  // Returning early for a transparent top also avoids dividing by a = 0 when both alphas are zero;
  // for any other top alpha, a is at least at.
  if (t[3] == 0) return;
  if (t[3] == 255) {
    std::memcpy(b, t, 4);
    return;
  }
  // a is the combined alpha at + ab(1 - at); each colour is the alpha-weighted sum divided by a,
  // and the uint8_t casts truncate rather than round.
  double at = t[3] / 255.0, ab = b[3] / 255.0, a = at + ab - at * ab;
  for (int c = 0; c < 3; ++c)
    b[c] = uint8_t((t[c] / 255.0 * at + b[c] / 255.0 * ab * (1 - at)) / a * 255);
  b[3] = uint8_t(a * 255);
}
}  // namespace

TEST(Overlay, SourceOverOnStraightAlphaTruncated) {
  // Every top alpha over a few base alphas.
  Image base(256, 4, ColorType::Rgba8), top(256, 4, ColorType::Rgba8);
  // Column x gives top alpha x, so every top alpha from 0 to 255 meets each of these base alphas,
  // one per row.
  const uint8_t base_alpha[4] = {0, 1, 128, 255};
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 256; ++x) {
      uint8_t* b = base.row(y) + x * 4;
      uint8_t* t = top.row(y) + x * 4;
      b[0] = 200, b[1] = uint8_t(x), b[2] = 10, b[3] = base_alpha[y];
      t[0] = 30, t[1] = uint8_t(255 - x), t[2] = 250, t[3] = uint8_t(x);
    }
  Image expected = base.clone();
  for (size_t i = 0; i < 256 * 4; ++i) ref_over(top.data() + i * 4, expected.data() + i * 4);
  ASSERT_TRUE(overlay(base, top, 0, 0).has_value());
  // One step of slack covers the library working in single precision while the reference works in
  // double, since both truncate.
  EXPECT_LE(max_diff(expected, base), 1);
  // The exact single-precision values at a few points.
  const uint8_t t[4] = {100, 50, 0, 128}, b0[4] = {0, 200, 255, 255};
  Image one(1, 1, ColorType::Rgba8), over(1, 1, ColorType::Rgba8);
  std::memcpy(one.data(), b0, 4);
  std::memcpy(over.data(), t, 4);
  ASSERT_TRUE(overlay(one, over, 0, 0).has_value());
  // The same formula in float, so these expectations demand the library's exact truncation.
  // Example: channel 0 is about 100 * 128 / 255 = 50.2, which gives 50; channel 1 is about 25.1 +
  // 99.6 = 124.7, which gives 124.
  float at = 128 / 255.0f, ab = 1.0f, a = at + ab - at * ab;
  EXPECT_EQ(one.data()[0], uint8_t((100 / 255.0f * at + 0 / 255.0f * ab * (1 - at)) / a * 255.0f));
  EXPECT_EQ(one.data()[1], uint8_t((50 / 255.0f * at + 200 / 255.0f * ab * (1 - at)) / a * 255.0f));
  EXPECT_EQ(one.data()[2], uint8_t((0 / 255.0f * at + 255 / 255.0f * ab * (1 - at)) / a * 255.0f));
  EXPECT_EQ(one.data()[3], uint8_t(a * 255.0f));
}

TEST(Overlay, UsesOnlyThePartOverTheBase) {
  Image top(4, 4, ColorType::Rgba8);
  std::memset(top.data(), 255, top.size_bytes());
  struct Case {
    int64_t x, y;
    int covered;
  };
  // The top is 4 x 4, so (-2, -3) covers columns 0..1 of row 0, giving 2 pixels, and (3, 3) covers
  // only the corner. Offsets of exactly 4 or -4 only touch an edge. The INT64 extremes must cover
  // nothing rather than wrap around.
  for (auto c : {Case{-2, -3, 2}, Case{3, 3, 1}, Case{4, 0, 0}, Case{-4, 0, 0},
                 Case{INT64_MIN, INT64_MIN, 0}, Case{INT64_MAX, 0, 0}, Case{0, 0, 16}}) {
    Image base(4, 4, ColorType::Rgba8);
    std::memset(base.data(), 0, base.size_bytes());
    ASSERT_TRUE(overlay(base, top, c.x, c.y).has_value());
    int n = 0;
    // The top is opaque white over a zero base, so a pixel counts as covered when its red byte
    // became 255.
    for (size_t i = 0; i < 16; ++i) n += base.data()[i * 4] == 255;
    EXPECT_EQ(n, c.covered) << c.x << "," << c.y;
  }
  Image rgb = pattern(2, 2, ColorType::Rgb8);
  // A base without alpha is refused.
  EXPECT_FALSE(overlay(rgb, top, 0, 0).has_value());
}

TEST(Convert, ScalesAndDropsOrAddsAlphaAsStored) {
  // 16-bit: round(v / 257); float: clamp to [0, 1], times 255, halves away from zero.
  Image l16(4, 1, ColorType::La16);
  // Pixels are (luminance, alpha): 128 / 257 is about 0.498, giving 0; 129 / 257 is about 0.502,
  // giving 1; 65535 gives 255. The alpha values are simply dropped.
  const uint16_t s[8] = {0, 0, 128, 65535, 129, 300, 65535, 65535};
  std::memcpy(l16.data(), s, sizeof s);
  auto rgb = to_rgb8(l16);
  ASSERT_TRUE(rgb.has_value());
  const uint8_t want[12] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 255, 255, 255};
  EXPECT_EQ(std::memcmp(rgb->data(), want, 12), 0);

  Image f(5, 1, ColorType::Rgba32F);
  // Traced: -1 clamps to 0; 0.5 / 255 and 1.5 / 255 scale to 0.5 and 1.5, which round away to 1
  // and 2; alpha 2 clamps to 255; NaN becomes 0; 0.25 gives 63.75, so 64; 0.5 gives 127.5, so 128.
  const float fv[20] = {-1, 0.5f / 255, 1.5f / 255, 2,    NAN,   0.2f, 0.4f, 0.0f, 1, 1,
                        1,  1,          0.25f,      0.5f, 0.75f, 0.5f, 0,    0,    0, 0};
  std::memcpy(f.data(), fv, sizeof fv);
  auto r8 = to_rgba8(f);
  ASSERT_TRUE(r8.has_value());
  const uint8_t want8[20] = {0,   1,   2,  255, 0,   51,  102, 0, 255, 255,
                             255, 255, 64, 128, 191, 128, 0,   0, 0,   0};
  EXPECT_EQ(std::memcmp(r8->data(), want8, 20), 0);

  // Alpha dropped without blending, added as opaque.
  Image rgba(1, 1, ColorType::Rgba8);
  const uint8_t px[4] = {10, 20, 30, 0};
  std::memcpy(rgba.data(), px, 4);
  // A fully transparent pixel keeps its colour, so no background is mixed in.
  EXPECT_EQ(std::memcmp(to_rgb8(rgba)->data(), px, 3), 0);
  Image l8(1, 1, ColorType::L8);
  l8.data()[0] = 77;
  const uint8_t grey[4] = {77, 77, 77, 255};
  EXPECT_EQ(std::memcmp(to_rgba8(l8)->data(), grey, 4), 0);
  // to_l8 gives one byte per pixel, so index 2 is the third pixel, whose luminance 129 rounds to 1
  // just as in to_rgb8.
  EXPECT_EQ(to_l8(l16)->data()[2], 1);
}

TEST(Convert, JpegTakesGreyAsGreyAndEverythingElseAsRgb) {
  struct Case {
    ColorType in, out;
  };
  // Only the grey families map to L8; every other type maps to Rgb8, and alpha is never kept.
  for (auto c :
       {Case{ColorType::L8, ColorType::L8}, Case{ColorType::La8, ColorType::L8},
        Case{ColorType::L16, ColorType::L8}, Case{ColorType::La16, ColorType::L8},
        Case{ColorType::Rgb8, ColorType::Rgb8}, Case{ColorType::Rgba8, ColorType::Rgb8},
        Case{ColorType::Rgb16, ColorType::Rgb8}, Case{ColorType::Rgba16, ColorType::Rgb8},
        Case{ColorType::Rgb32F, ColorType::Rgb8}, Case{ColorType::Rgba32F, ColorType::Rgb8}})
    EXPECT_EQ(jpeg_type(c.in), c.out) << color_type_name(c.in);
}

TEST(Convert, WideningAndNarrowingRoundTrip) {
  Image src = pattern(16, 16, ColorType::Rgba8);
  // Going to 16 bits and back multiplies by 257 and then rounds v * 257 / 257, so the 8-bit values
  // must return unchanged.
  for (auto t : {ColorType::Rgba16, ColorType::Rgba32F}) {
    auto wide = convert(src, t);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(max_diff(src, *to_rgba8(*wide)), 0) << color_type_name(t);
  }
}
