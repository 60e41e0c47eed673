// The watermark transform against a double-precision reference, its sizes and centres, and the
// merge's opacity and source-over arithmetic.
#include "commands/watermark.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "commands/image_ops/image_ops.h"
#include "commands/records.h"
#include "test_images.h"

namespace tessera::commands {
namespace {

using imaging::ColorType;
using imaging::Image;

// Builds a deterministic RGBA8 test image: red ramps from 0 to 255 across the width, green down
// the height, and blue is random. Alpha is random in 40..255, so no pixel is fully transparent.
// The w > 1 and h > 1 guards avoid dividing by zero for one-pixel sizes. For w = 64, x = 63 gives
// 63 * 255 / 63 = 255. The same seed always gives the same image.
Image pattern(uint32_t w, uint32_t h, uint32_t seed = 7) {
  Image img(w, h, ColorType::Rgba8);
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + x * 4;
      p[0] = uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = uint8_t(rng() & 0xff);
      p[3] = uint8_t(40 + (rng() % 216));
    }
  return img;
}

// ---- an independent reference in double precision ----

using M3 = std::array<std::array<double, 3>, 3>;

// Plain 3x3 matrix product, r[i][j] = sum over k of a[i][k] * b[k][j]; r{} must start at zero
// because the loop accumulates into it.
M3 mul(const M3& a, const M3& b) {
  M3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}

// Reference geometry: r is the combined rotation, hw and hh are half the watermark's width and
// height, and d is the viewing distance used for the perspective divide.
struct RefGeometry {
  M3 r;
  double hw, hh, d;
};

// Degrees become radians. The rotation is Rz * (Ry * Rx), so a vector is tilted about x first,
// then y, then turned about z. Perspective is clamped to [1, 20] and scaled by the larger half
// side; for a 64 x 40 mark with perspective 4, d = 4 * 32 = 128.
RefGeometry ref_geometry(uint32_t w, uint32_t h, double rz, double rx, double ry, double persp) {
  const double k = M_PI / 180.0;
  const double a = rz * k, b = rx * k, c = ry * k;
  M3 Rz{{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}};
  M3 Ry{{{std::cos(c), 0, std::sin(c)}, {0, 1, 0}, {-std::sin(c), 0, std::cos(c)}}};
  M3 Rx{{{1, 0, 0}, {0, std::cos(b), -std::sin(b)}, {0, std::sin(b), std::cos(b)}}};
  RefGeometry g;
  g.r = mul(Rz, mul(Ry, Rx));
  g.hw = w / 2.0;
  g.hh = h / 2.0;
  g.d = std::min(std::max(persp, 1.0), 20.0) * std::max(g.hw, g.hh);
  return g;
}

// Where a watermark point (relative to its centre) is seen.
std::array<double, 2> ref_project(const RefGeometry& g, double x, double y) {
  // Only the first two columns of r are used because every watermark point lies in the z = 0
  // plane.
  const double X = g.r[0][0] * x + g.r[0][1] * y;
  const double Y = g.r[1][0] * x + g.r[1][1] * y;
  const double Z = g.r[2][0] * x + g.r[2][1] * y;
  // Scale d / (Z + d), with the denominator floored at 1 so points at or behind the eye neither
  // divide by zero nor flip sign; with no tilt Z = 0 and s = 1.
  const double s = g.d / std::max(Z + g.d, 1.0);
  return {s * X, s * Y};
}

// The reference pixel of the turned image at offset (px, py) from the centre, or transparent.
std::array<double, 4> ref_pixel(const RefGeometry& g, const Image& src, double px, double py) {
  // Seen point (px, py) of watermark point (x, y): d X = px (Z + d), d Y = py (Z + d).
  const double m00 = g.d * g.r[0][0] - px * g.r[2][0], m01 = g.d * g.r[0][1] - px * g.r[2][1];
  // Together with m00 and m01 this forms the 2x2 system m00 x + m01 y = px d, m10 x + m11 y = py
  // d. It comes from rearranging d X = px (Z + d) with X, Y and Z linear in x and y.
  const double m10 = g.d * g.r[1][0] - py * g.r[2][0], m11 = g.d * g.r[1][1] - py * g.r[2][1];
  const double det = m00 * m11 - m01 * m10;
  std::array<double, 4> out{0, 0, 0, 0};
  // A near-zero determinant means the view ray runs along the watermark plane, so that pixel is
  // left transparent.
  if (std::fabs(det) < 1e-6) return out;
  // Cramer's rule for the system above gives the watermark point, relative to its centre, that is
  // seen at (px, py).
  const double x = (px * g.d * m11 - m01 * py * g.d) / det;
  const double y = (m00 * py * g.d - m10 * px * g.d) / det;
  // Shifts from centre-relative coordinates to source pixel coordinates.
  const double sx = x + g.hw, sy = y + g.hh;
  // Only points inside [0, w) x [0, h) sample the source. The negated form also rejects NaN.
  if (!(sx >= 0 && sx < src.width() && sy >= 0 && sy < src.height())) return out;
  const uint32_t x0 = uint32_t(sx), y0 = uint32_t(sy);
  // On the last column or row the neighbour is clamped to the edge, so bilinear sampling there
  // repeats the edge pixel instead of reading past it.
  const uint32_t x1 = std::min(x0 + 1, src.width() - 1), y1 = std::min(y0 + 1, src.height() - 1);
  const double fx = sx - x0, fy = sy - y0;
  // Reads one channel as a double, assuming the 4-byte RGBA8 layout made by pattern.
  auto p = [&](uint32_t cx, uint32_t cy, int ch) { return double(src.row(cy)[cx * 4 + ch]); };
  // Bilinear blend: the four weights sum to 1, and every channel, alpha included, is interpolated
  // the same way.
  for (int ch = 0; ch < 4; ++ch)
    out[ch] = (1 - fx) * (1 - fy) * p(x0, y0, ch) + fx * (1 - fy) * p(x1, y0, ch) +
              (1 - fx) * fy * p(x0, y1, ch) + fx * fy * p(x1, y1, ch);
  return out;
}

// One parametrised geometry; name becomes part of the gtest test name.
struct Geometry {
  const char* name;
  uint32_t w, h;
  float rz, rx, ry, persp;
};

class TransformVsReference : public ::testing::TestWithParam<Geometry> {};

TEST_P(TransformVsReference, PixelsMatchDoubleReference) {
  const Geometry& c = GetParam();
  const Image src = pattern(c.w, c.h);
  const TransformedImage t = transform_watermark(src, c.rz, c.rx, c.ry, c.persp);
  const RefGeometry g = ref_geometry(c.w, c.h, c.rz, c.rx, c.ry, c.persp);

  // The box: the projected corners plus a margin of 2 on each side.
  double min_x = 1e300, max_x = -1e300, min_y = 1e300, max_y = -1e300;
  // Perspective maps straight edges to straight lines, so the four projected corners give the
  // bounding box of the seen watermark.
  for (auto [x, y] : {std::pair{-g.hw, -g.hh}, {g.hw, -g.hh}, {-g.hw, g.hh}, {g.hw, g.hh}}) {
    auto q = ref_project(g, x, y);
    min_x = std::min(min_x, q[0]), max_x = std::max(max_x, q[0]);
    min_y = std::min(min_y, q[1]), max_y = std::max(max_y, q[1]);
  }
  // Expected size is the rounded-up span plus a margin of 2 on each side; a tolerance of 1 absorbs
  // float-against-double rounding.
  EXPECT_NEAR(double(t.image.width()), std::ceil(max_x - min_x) + 4, 1.0);
  EXPECT_NEAR(double(t.image.height()), std::ceil(max_y - min_y) + 4, 1.0);
  // The centre is where watermark offset (0, 0) lands in the output: minus the box's minimum, plus
  // the 2-pixel margin.
  EXPECT_NEAR(double(t.centre_x), std::round(-min_x) + 2, 1.0);
  EXPECT_NEAR(double(t.centre_y), std::round(-min_y) + 2, 1.0);

  // Pixels: within one level, except a few along the edges where float and double disagree on
  // inside or outside.
  size_t off = 0, opaque = 0;
  const size_t total = size_t(t.image.width()) * t.image.height();
  for (uint32_t i = 0; i < t.image.height(); ++i)
    for (uint32_t j = 0; j < t.image.width(); ++j) {
      // Each output pixel is mapped back through the reference, relative to the reported centre,
      // so an error in the centre shows up as pixel mismatches too.
      auto ref = ref_pixel(g, src, double(j) - t.centre_x, double(i) - t.centre_y);
      const uint8_t* p = t.image.row(i) + j * 4;
      if (p[3]) ++opaque;
      for (int ch = 0; ch < 4; ++ch)
        if (std::fabs(double(p[ch]) - ref[ch]) > 1.0) {
          ++off;
          break;
        }
    }
  // Allows 0.5% of pixels plus 2. For an output around 44 x 68 (2992 pixels) that is 16.
  EXPECT_LE(off, total / 200 + 2) << c.name;
  // Requires more than an eighth of the pixels to have nonzero alpha, so an empty output cannot
  // pass by matching an empty reference.
  EXPECT_GT(opaque, total / 8) << c.name;  // the watermark is really there
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, TransformVsReference,
    ::testing::Values(Geometry{"rotate_z 90", 64, 40, 90, 0, 0, 1},
                      Geometry{"rotate_z 30", 61, 37, 30, 0, 0, 1},
                      Geometry{"tilt x with perspective", 64, 40, 0, 30, 0, 4},
                      Geometry{"tilt y, strong perspective", 50, 70, 0, 0, -40, 1.5f},
                      Geometry{"all three, perspective 3", 80, 40, 45, 20, -15, 3}),
    [](const auto& info) {
      // gtest parameter names may hold only letters, digits and underscores, so "rotate_z 90"
      // becomes "rotate_z_90".
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Exact zero angles must give the source byte for byte, with no margin added. This holds for
// perspective 1, for 0 (clamped up to 1) and for 7. The -0.0f tilt checks that negative zero
// counts as zero. The centre is the truncated half size: 31 / 2 = 15, 17 / 2 = 8.
TEST(TransformWatermark, ZeroAnglesGiveAnExactCopy) {
  const Image src = pattern(31, 17);
  for (float p : {1.0f, 0.0f, 7.0f}) {
    TransformedImage t = transform_watermark(src, 0.0f, -0.0f, 0.0f, p);
    ASSERT_EQ(t.image.width(), 31u);
    ASSERT_EQ(t.image.height(), 17u);
    EXPECT_EQ(t.centre_x, 15);
    EXPECT_EQ(t.centre_y, 8);
    EXPECT_EQ(0, std::memcmp(t.image.data(), src.data(), src.size_bytes()));
  }
}

TEST(TransformWatermark, RotateZ90MovesPixelsExactlyOnTheGrid) {
  // A quarter turn clockwise on the screen: the source's left column becomes the top row.
  const Image src = pattern(40, 40);
  const TransformedImage t = transform_watermark(src, 90, 0, 0, 1);
  // Source pixel (c, r) is at offset (c - 20, r - 20) from the centre; turned by +90 degrees it
  // lands at (-(r - 20), c - 20).
  int checked = 0;
  // Samples r and c at 2, 7, ..., 37, eight values each, so 64 pixels are checked.
  for (uint32_t r = 2; r < 38; r += 5)
    for (uint32_t c = 2; c < 38; c += 5) {
      // For example, source (2, 2) has offset (-18, -18), which turns to (18, -18): the source's
      // top-left lands at the top-right of the output.
      const int j = t.centre_x - (int(r) - 20), i = t.centre_y + (int(c) - 20);
      const uint8_t* got = t.image.row(i) + j * 4;
      const uint8_t* want = src.row(r) + c * 4;
      for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(got[ch], want[ch], 1) << c << "," << r;
      ++checked;
    }
  // Confirms that the sampling loop really visited all 64 points.
  EXPECT_EQ(checked, 64);
}

// Input size, angles and perspective, and the exact expected output box and centre.
struct SizeCase {
  uint32_t w, h;
  float rz, rx, ry, persp;
  uint32_t out_w, out_h;
  int32_t cx, cy;
};

class TransformSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(TransformSizes, BoxAndCentre) {
  const SizeCase& c = GetParam();
  const TransformedImage t = transform_watermark(pattern(c.w, c.h), c.rz, c.rx, c.ry, c.persp);
  EXPECT_EQ(t.image.width(), c.out_w);
  EXPECT_EQ(t.image.height(), c.out_h);
  EXPECT_EQ(t.centre_x, c.cx);
  EXPECT_EQ(t.centre_y, c.cy);
}

// 0.001 degrees gives ceil(100.0...) + 4 = 105 with centre round(50.0...) + 2 = 52, so any nonzero
// angle gets the margin. At 30 degrees the span is 100 (cos 30 + sin 30) = 136.6, so 137 + 4 = 141
// with centre 68 + 2 = 70. For rx = 90 and d = 50, the top edge has Z + d = 0, which is floored to
// 1. That gives scale 50, so x = ±50 reaches ±2500: width 5004, centre 2502.
INSTANTIATE_TEST_SUITE_P(Table, TransformSizes,
                         ::testing::Values(SizeCase{100, 100, 0.001f, 0, 0, 1, 105, 105, 52, 52},
                                           SizeCase{100, 100, 30, 0, 0, 1, 141, 141, 70, 70},
                                           SizeCase{100, 100, 0, 30, 0, 4, 119, 92, 59, 51},
                                           SizeCase{100, 100, 0, 0, 30, 4, 92, 119, 40, 59},
                                           SizeCase{200, 100, 45, 20, -15, 3, 214, 205, 110, 117},
                                           SizeCase{100, 60, 180, 0, 0, 1, 105, 65, 52, 32},
                                           SizeCase{100, 100, 0, 90, 0, 1, 5004, 5, 2502, 2}));

TEST(TransformWatermark, PerspectiveIsClamped) {
  const Image src = pattern(100, 100);
  // The && chain checks sizes before memcmp, so memcmp only runs on buffers of equal size.
  auto same = [](const TransformedImage& a, const TransformedImage& b) {
    return a.image.width() == b.image.width() && a.image.height() == b.image.height() &&
           a.centre_x == b.centre_x && a.centre_y == b.centre_y &&
           0 == std::memcmp(a.image.data(), b.image.data(), a.image.size_bytes());
  };
  // Perspective 0 and -3 act as 1, and 500 acts as 20; the last check shows that 2 really differs
  // from 1, so the clamp is not hiding a parameter that does nothing.
  EXPECT_TRUE(same(transform_watermark(src, 0, 30, 0, 0), transform_watermark(src, 0, 30, 0, 1)));
  EXPECT_TRUE(same(transform_watermark(src, 0, 30, 0, -3), transform_watermark(src, 0, 30, 0, 1)));
  EXPECT_TRUE(
      same(transform_watermark(src, 0, 30, 0, 500), transform_watermark(src, 0, 30, 0, 20)));
  EXPECT_FALSE(same(transform_watermark(src, 0, 30, 0, 2), transform_watermark(src, 0, 30, 0, 1)));
}

TEST(TransformWatermark, CentrePixelSamplesTheWatermarkCentre) {
  const Image src = pattern(64, 40);
  // Source pixel (32, 20), the centre of the 64 x 40 pattern, is what the output's centre pixel
  // must show for every orientation.
  const uint8_t* want = src.row(20) + 32 * 4;
  for (auto [rz, rx, ry, p] :
       {std::array<float, 4>{90, 0, 0, 1}, {30, 10, 0, 2}, {45, 20, -15, 3}, {-120, 0, 50, 1}}) {
    const TransformedImage t = transform_watermark(src, rz, rx, ry, p);
    const uint8_t* got = t.image.row(t.centre_y) + t.centre_x * 4;
    for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(got[ch], want[ch], 1) << rz << " " << rx;
  }
}

TEST(TransformWatermark, DegenerateAnglesGiveTheUnchangedCopy) {
  const Image src = pattern(20, 10);
  // Infinite and NaN angles must fall back to the same untouched copy as zero angles, with centre
  // (10, 5).
  for (float big : {std::numeric_limits<float>::infinity(), std::nanf("")}) {
    const TransformedImage t = transform_watermark(src, big, 0, 0, 1);
    EXPECT_EQ(t.image.width(), 20u);
    EXPECT_EQ(t.image.height(), 10u);
    EXPECT_EQ(t.centre_x, 10);
    EXPECT_EQ(t.centre_y, 5);
    EXPECT_EQ(0, std::memcmp(t.image.data(), src.data(), src.size_bytes()));
  }
}

TEST(TransformWatermark, HugeBoxIsCutAt16384KeepingTheCentre) {
  // Seen nearly edge-on with the strongest perspective, the top edge reaches far out.
  const Image src = pattern(400, 400);
  // Here d = 200 and the top edge has Z + d of about 0.0003, which is floored to 1. So x = ±200 is
  // scaled by 200 to ±40000, far wider than the 16384 cap.
  const TransformedImage t = transform_watermark(src, 0, 89.9f, 0, 1);
  EXPECT_EQ(t.image.width(), 16384u);
  EXPECT_GT(t.centre_x, 8192);  // the centre still refers to the whole, wider box
}

// ---- opacity and source-over ----

TEST(Opacity, ScalesAlphaRoundedAndClamped) {
  // Alpha times opacity, rounded half up, with opacity clamped to [0, 1]. 255 * 0.5 = 127.5 gives
  // 128, and 10 * 0.25 = 2.5 gives 3. Opacity 2 leaves 200 as 200 rather than saturating to 255.
  struct Case {
    float opacity;
    uint8_t a, want;
  };
  for (Case c : {Case{0.5f, 255, 128},
                 {0.5f, 3, 2},
                 {0.5f, 1, 1},
                 {2.0f, 200, 200},
                 {-1.0f, 200, 0},
                 {0.0f, 255, 0},
                 {0.25f, 10, 3}}) {
    Image img(1, 1, ColorType::Rgba8);
    uint8_t px[4] = {10, 20, 30, c.a};
    std::memcpy(img.data(), px, 4);
    apply_opacity(img, c.opacity);
    EXPECT_EQ(img.data()[3], c.want) << c.opacity << " " << int(c.a);
    // Colour channels are left as they are; only alpha is scaled.
    EXPECT_EQ(img.data()[0], 10);
  }
}

// Straight-alpha source-over in double, truncated.
std::array<int, 4> ref_over(const uint8_t* w, const uint8_t* b) {
  // Straight-alpha source-over: a = aw + ab (1 - aw), and colour = (cw aw + cb ab (1 - aw)) / a,
  // truncated by the int conversion. Callers use it only when 0 < w[3] < 255, so a is never zero
  // here.
  const double aw = w[3] / 255.0, ab = b[3] / 255.0;
  const double a = aw + ab - aw * ab;
  std::array<int, 4> out{};
  for (int k = 0; k < 3; ++k)
    out[k] = int((w[k] / 255.0 * aw + b[k] / 255.0 * ab * (1 - aw)) / a * 255.0);
  out[3] = int(a * 255.0);
  return out;
}

// Random top and base pixels, then three forced cases: pixel 0 with top alpha 0, pixel 1 with top
// alpha 255, and pixel 2 with base alpha 0 under top alpha 77.
TEST(Overlay, SourceOverOnStraightAlphaMatchesReference) {
  std::mt19937 rng(3);
  Image top(16, 16, ColorType::Rgba8), base(16, 16, ColorType::Rgba8);
  for (auto& b : top.bytes()) b = uint8_t(rng());
  for (auto& b : base.bytes()) b = uint8_t(rng());
  top.data()[3] = 0;    // leaves the base pixel as it is
  top.data()[7] = 255;  // replaces it
  base.data()[11] = 0;  // over a transparent base pixel: the watermark's colour
  top.data()[11] = 77;
  // A copy of the base before the merge, for the expected values.
  Image before = base.clone();
  overlay_straight(base, top, 0, 0);
  for (size_t p = 0; p < 256; ++p) {
    const uint8_t* w = top.data() + p * 4;
    const uint8_t* b0 = before.data() + p * 4;
    const uint8_t* got = base.data() + p * 4;
    std::array<int, 4> want;
    // The expected value follows three branches: a transparent mark keeps the base, an opaque mark
    // replaces it with alpha 255, and anything between uses the double reference, allowing one
    // level of difference.
    if (w[3] == 0)
      want = {b0[0], b0[1], b0[2], b0[3]};
    else if (w[3] == 255)
      want = {w[0], w[1], w[2], 255};
    else
      want = ref_over(w, b0);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want[k], 1) << "pixel " << p << " ch " << k;
  }
  // With ab = 0 the formula reduces to a = aw and colour = cw, which is what the checks on pixel 2
  // below expect.
  EXPECT_EQ(0, std::memcmp(base.data(), before.data(), 3));       // alpha 0: unchanged
  EXPECT_EQ(0, std::memcmp(base.data() + 4, top.data() + 4, 3));  // alpha 255: replaced
  EXPECT_EQ(base.data()[7], 255);
  // Over a transparent base the colour is the watermark's and the alpha its own.
  EXPECT_NEAR(base.data()[8], top.data()[8], 1);
  EXPECT_NEAR(base.data()[11], 77, 1);
}

// An RGB base must give the same colours as an RGBA copy of it with every alpha at 255, and that
// alpha must stay 255.
TEST(Overlay, RgbBaseCountsAsOpaque) {
  std::mt19937 rng(5);
  Image top(8, 8, ColorType::Rgba8), rgba(8, 8, ColorType::Rgba8), rgb(8, 8, ColorType::Rgb8);
  for (auto& b : top.bytes()) b = uint8_t(rng());
  for (size_t p = 0; p < 64; ++p) {
    // The same random colour goes into both bases, so any difference comes from how the base type
    // is handled.
    for (int k = 0; k < 3; ++k) rgba.data()[p * 4 + k] = rgb.data()[p * 3 + k] = uint8_t(rng());
    rgba.data()[p * 4 + 3] = 255;
  }
  overlay_straight(rgba, top, 0, 0);
  overlay_straight(rgb, top, 0, 0);
  for (size_t p = 0; p < 64; ++p) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(rgb.data()[p * 3 + k], rgba.data()[p * 4 + k]);
    EXPECT_EQ(rgba.data()[p * 4 + 3], 255);
  }
}

// Each mark pixel is opaque, with red set to its index and green 200. A base pixel counts as
// changed when its green becomes 200. The offsets (-10, 0), (0, 6), (6, 6) and (-4, 0) overlap
// nothing; (-4, 0) ends exactly at column -1.
TEST(Overlay, OnlyTheOverlappingPartIsUsed) {
  Image top(4, 4, ColorType::Rgba8);
  for (size_t p = 0; p < 16; ++p) {
    uint8_t px[4] = {uint8_t(p), 200, 100, 255};
    std::memcpy(top.data() + p * 4, px, 4);
  }
  struct Case {
    int64_t x, y;
    int changed;
  };
  for (Case c : {Case{-2, -3, 2}, {5, 5, 1}, {-10, 0, 0}, {0, 6, 0}, {6, 6, 0}, {-4, 0, 0}}) {
    Image base(6, 6, ColorType::Rgb8);
    std::memset(base.data(), 9, base.size_bytes());
    overlay_straight(base, top, c.x, c.y);
    int changed = 0;
    // Green sits at byte p * 3 + 1 in the RGB base.
    for (size_t p = 0; p < 36; ++p) changed += base.data()[p * 3 + 1] == 200;
    EXPECT_EQ(changed, c.changed) << c.x << "," << c.y;
  }
  // (-2, -3): watermark columns 2..3 and row 3 land on base (0..1, 0).
  Image base(6, 6, ColorType::Rgb8);
  std::memset(base.data(), 9, base.size_bytes());
  overlay_straight(base, top, -2, -3);
  // Red of base pixel (0, 0) is watermark index 3 * 4 + 2 = 14.
  EXPECT_EQ(base.row(0)[0], 14);  // watermark pixel (2, 3)
  EXPECT_EQ(base.row(0)[3], 15);  // watermark pixel (3, 3)
  // Green of base pixel (0, 1) stays 9, since watermark row 3 is its last row.
  EXPECT_EQ(base.row(1)[1], 9);
  // (5, 5): watermark pixel (0, 0) lands on base (5, 5), the rest falls outside.
  std::memset(base.data(), 9, base.size_bytes());
  overlay_straight(base, top, 5, 5);
  // Bytes 15 and 16 of row 5 are red and green of base pixel (5, 5), which holds watermark pixel
  // 0; row 4 above it is untouched.
  EXPECT_EQ(base.row(5)[15], 0);
  EXPECT_EQ(base.row(5)[16], 200);
  EXPECT_EQ(base.row(4)[16], 9);
}

}  // namespace
}  // namespace tessera::commands

namespace tessera::commands {
namespace {

namespace fs = std::filesystem;

// ---- whole merges, on files made and read back by ImageMagick ----

std::pair<std::string, int> run(const std::string& cmd) {
  // Runs a shell command with stderr merged into stdout and collects all of its output. It returns
  // the exit code, or -1 when popen fails or the process did not exit normally.
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class MergeOne : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessera-merge-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // 60 x 40 RGB base; a 10 x 10 watermark, red on the left half, blue on the right, opaque.
    sh("convert -size 60x40 gradient:'#30a0f0-#f0c020' -depth 8 -define png:color-type=2 '" +
       file("base.png") + "'");
    sh("convert -size 60x40 gradient:'#30a0f0-#f0c020' -depth 8 -quality 95 '" + file("base.jpg") +
       "'");
    sh("convert -size 5x10 xc:red -size 5x10 xc:blue +append -alpha on "
       "-define png:color-type=6 '" +
       file("wm.png") + "'");
    // Read after the fixtures are written; later comparisons are against this decoding, not
    // against the library's own.
    base_ = rgba("base.png");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void sh(const std::string& cmd) {
    auto [out, rc] = run(cmd);
    ASSERT_EQ(rc, 0) << cmd << "\n" << out;
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  // The file's pixels as 8-bit RGBA, decoded by ImageMagick.
  std::vector<uint8_t> rgba(const std::string& name) {
    // "rgba:-" makes ImageMagick print raw 8-bit RGBA bytes; for the base that is 60 * 40 * 4 =
    // 9600 bytes.
    auto [out, rc] = run("convert '" + file(name) + "' -depth 8 rgba:-");
    EXPECT_EQ(rc, 0) << out;
    return std::vector<uint8_t>(out.begin(), out.end());
  }
  // The default task puts the 10 x 10 mark, unturned and fully opaque, over base pixels x 20..29
  // and y 10..19.
  MergeTask task(const std::string& save = "out.png") {
    MergeTask t;
    t.base_path = file("base.png");
    t.wm_path = file("wm.png");
    t.save_path = file(save);
    t.wm_w = 10, t.wm_h = 10, t.x = 20, t.y = 10;
    t.opacity = 1, t.perspective = 1;
    return t;
  }
  // Indexing assumes the 60-pixel width of the base.
  const uint8_t* at(const std::vector<uint8_t>& px, int x, int y) { return &px[(y * 60 + x) * 4]; }

  std::string dir_;
  std::vector<uint8_t> base_;
};

TEST_F(MergeOne, HalfOpacityOverPngBaseMatchesReference) {
  MergeTask t = task();
  t.opacity = 0.5f;  // alpha 255 becomes 128
  ASSERT_TRUE(merge_one(t));
  // A PNG base is written from RGBA, whatever its own colour type (IHDR colour type 6).
  std::ifstream f(file("out.png"), std::ios::binary);
  // A PNG file starts with an 8-byte signature, then the IHDR chunk's length, type, width and
  // height, so byte 24 is the bit depth and byte 25 the colour type.
  char ihdr[26];
  f.read(ihdr, 26);
  EXPECT_EQ(ihdr[25], 6);

  const auto out = rgba("out.png");
  ASSERT_EQ(out.size(), 60u * 40 * 4);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 60; ++x) {
      const uint8_t* b = at(base_, x, y);
      const uint8_t* o = at(out, x, y);
      // The box covered by the default 10 x 10 mark at (20, 10).
      const bool inside = x >= 20 && x < 30 && y >= 10 && y < 20;
      std::array<int, 3> want = {b[0], b[1], b[2]};
      if (inside) {
        // Columns 20..24 are the red half and 25..29 the blue half, both at alpha 128 after
        // opacity 0.5.
        const uint8_t w[4] = {uint8_t(x < 25 ? 255 : 0), 0, uint8_t(x < 25 ? 0 : 255), 128};
        // The RGB base is fed to the reference as fully opaque.
        const uint8_t opaque[4] = {b[0], b[1], b[2], 255};
        auto r = ref_over(w, opaque);
        want = {r[0], r[1], r[2]};
      }
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(o[k], want[k], 1) << x << "," << y;
      ASSERT_EQ(o[3], 255) << "an opaque base stays opaque at " << x << "," << y;
    }
}

TEST_F(MergeOne, MirrorAndQuarterTurn) {
  MergeTask t = task();
  t.mirror = true;
  ASSERT_TRUE(merge_one(t));
  auto out = rgba("out.png");
  // Column 21 lies in the left half, which after mirroring shows the blue side.
  EXPECT_EQ(at(out, 21, 15)[2], 255);  // blue now on the left
  EXPECT_EQ(at(out, 28, 15)[0], 255);  // red on the right

  t = task();
  t.rotate_z = 90;  // clockwise: the red left half goes to the top
  ASSERT_TRUE(merge_one(t));
  out = rgba("out.png");
  // Rows 12 and 18 lie in the upper and lower halves of the turned mark; the thresholds leave room
  // for sampling.
  const uint8_t* top = at(out, 25, 12);
  const uint8_t* bottom = at(out, 25, 18);
  EXPECT_GT(top[0], 240);
  EXPECT_LT(top[2], 15);
  EXPECT_GT(bottom[2], 240);
  EXPECT_LT(bottom[0], 15);
  // Nothing of the mark outside its turned box (10 x 10 about the same centre).
  EXPECT_EQ(0, std::memcmp(at(out, 0, 0), at(base_, 0, 0), 60 * 4 * 8));
}

TEST_F(MergeOne, OpacityZeroAndEmptyOrDistantMarksLeaveTheBase) {
  struct Case {
    float opacity;
    uint32_t wm_w;
    int32_t x;
  };
  // Opacity 0 and -2 (clamped to 0), a mark 0 wide, and marks ending before or starting after the
  // base must all leave the base exactly as it was.
  for (Case c :
       {Case{0.0f, 10, 20}, {-2.0f, 10, 20}, {1.0f, 0, 20}, {1.0f, 10, 60}, {1.0f, 10, -10}}) {
    MergeTask t = task();
    t.opacity = c.opacity, t.wm_w = c.wm_w, t.x = c.x;
    ASSERT_TRUE(merge_one(t));
    EXPECT_EQ(rgba("out.png"), base_) << c.opacity << " " << c.wm_w << " " << c.x;
  }
  // Partly beside the base: only the overlapping columns change.
  MergeTask t = task();
  // At x = -7 mark columns 7..9 land on base columns 0..2, so blue column 9 is at x = 2 and x = 3
  // is untouched.
  t.x = -7;
  ASSERT_TRUE(merge_one(t));
  auto out = rgba("out.png");
  EXPECT_EQ(at(out, 2, 15)[2], 255);                               // blue column 9 -> x 2
  EXPECT_EQ(0, std::memcmp(at(out, 3, 15), at(base_, 3, 15), 4));  // just past it
}

TEST_F(MergeOne, JpegBaseIsSavedAsJpegQuality90WhateverTheName) {
  MergeTask t = task("out.png");
  t.base_path = file("base.jpg");
  ASSERT_TRUE(merge_one(t));
  // identify prints format, size and JPEG quality, which shows the output follows the base's
  // format rather than the .png name.
  auto [q, rc] = run("identify -format '%m %wx%h %Q' '" + file("out.png") + "'");
  EXPECT_EQ(q, "JPEG 60x40 90");
  auto out = rgba("out.png");
  EXPECT_GT(at(out, 22, 15)[0], 230);  // the red mark is there
  EXPECT_LT(at(out, 22, 15)[2], 40);
}

TEST_F(MergeOne, FailuresAnswerFalseAndKeepExistingFiles) {
  // Pre-filled files show that a failed merge leaves existing outputs alone.
  std::ofstream(file("out.xyz")) << "keep";
  std::ofstream(file("out.png")) << "keep";
  auto intact = [&](const std::string& name) {
    std::ifstream f(file(name));
    std::string s;
    f >> s;
    return s == "keep";
  };
  MergeTask t = task();
  t.base_path = file("missing.png");
  EXPECT_FALSE(merge_one(t));
  t = task();
  t.wm_path = file("missing.png");
  EXPECT_FALSE(merge_one(t));
  // Failure cases in turn: a missing base, a missing mark, an unknown extension, a 200000 x 200000
  // mark (at 4 bytes a pixel about 1.6e11 bytes), and a save path that is a directory.
  EXPECT_FALSE(merge_one(task("out.xyz")));  // no format written for .xyz
  EXPECT_TRUE(intact("out.xyz"));
  t = task();
  t.wm_w = t.wm_h = 200000;  // 160 GB of watermark: refused, the process goes on
  EXPECT_FALSE(merge_one(t));
  EXPECT_TRUE(intact("out.png"));
  fs::create_directory(file("dir.png"));
  EXPECT_FALSE(merge_one(task("dir.png")));
  // The directory must still be empty, so nothing was left inside it either.
  EXPECT_TRUE(fs::is_empty(file("dir.png")));
}

TEST_F(MergeOne, PreviewIsAFittedPngDataUrl) {
  // Arguments in order: base, mark, mark size 10 x 10, position (20, 10), opacity 1, turns z = 30
  // and x = y = 0, no mirror, perspective 1, box 30 x 30. The 60 x 40 base is fitted at scale 0.5,
  // giving 30 x 20.
  auto url = get_merge_preview(file("base.png"), file("wm.png"), 10, 10, 20, 10, 1, 30, 0, 0, false,
                               1, 30, 30);
  ASSERT_TRUE(url) << url.error();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url->rfind(prefix, 0), 0u);
  std::ofstream(file("url.b64")) << url->substr(prefix.size());
  // Decodes the base64 with the shell tool and lets identify report the PNG's format and size.
  auto [info, rc] = run("base64 -d '" + file("url.b64") + "' | identify -format '%m %wx%h' -");
  EXPECT_EQ(info, "PNG 30x20");
}

// The preview is the saved merge fitted into the box, pixel for pixel, whatever the base's
// colour type: opaque bases take a shorter road to the same pixels.
TEST_F(MergeOne, PreviewShowsTheSavedMergeFittedForEveryBaseType) {
  namespace t = testing;
  auto write = [&](const std::string& name, const Image& img) {
    auto png = imaging::encode_image(img, imaging::Format::Png);
    ASSERT_TRUE(png) << png.error();
    std::ofstream(file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  };
  // t::pattern is the shared helper taking a ColorType, not the local RGBA-only pattern above.
  write("mark.png", t::pattern(20, 12, ColorType::Rgba8));
  // Seven base types covering grey and colour, with and without alpha, at 8 and 16 bits.
  for (ColorType type : {ColorType::Rgb8, ColorType::L8, ColorType::Rgb16, ColorType::L16,
                         ColorType::La8, ColorType::Rgba8, ColorType::Rgba16}) {
    SCOPED_TRACE(imaging::color_type_name(type));
    write("typed.png", t::pattern(64, 48, type));
    MergeTask task;
    task.base_path = file("typed.png");
    task.wm_path = file("mark.png");
    task.save_path = file("merged.png");  // a PNG base is saved as RGBA, losslessly
    task.wm_w = 30, task.wm_h = 18, task.x = 5, task.y = 7;
    task.opacity = 0.7f, task.rotate_z = 20, task.rotate_x = 10, task.rotate_y = -15;
    task.perspective = 3, task.mirror = true;
    ASSERT_TRUE(merge_one(task));
    // A 40 box shrinks the 64 x 48 base, while a 100 box already fits it; in both cases the
    // preview must equal the saved merge after fit_preview, byte for byte.
    for (uint32_t box : {40u, 100u}) {  // shrunk, and already fitting
      SCOPED_TRACE(box);
      const Image expected = fit_preview(t::decode_file(file("merged.png")), box, box);
      auto url = get_merge_preview(task.base_path, task.wm_path, task.wm_w, task.wm_h, task.x,
                                   task.y, task.opacity, task.rotate_z, task.rotate_x,
                                   task.rotate_y, task.mirror, task.perspective, box, box);
      ASSERT_TRUE(url) << url.error();
      const Image shown = t::decode_data_url(*url);
      // Whatever the base's type, the preview is asserted to be RGBA8.
      ASSERT_EQ(shown.type(), ColorType::Rgba8);
      ASSERT_EQ(shown.width(), expected.width());
      ASSERT_EQ(shown.height(), expected.height());
      // The sizes were asserted equal above, so std::equal compares equal-length ranges.
      EXPECT_TRUE(std::equal(shown.bytes().begin(), shown.bytes().end(), expected.bytes().begin()));
    }
  }
}

// Large enough for the preview to share its work out over the worker pool: the tilted mark's
// rows, the fit's bands of rows and the PNG's pieces. The pixels are still the saved merge's,
// made on one thread, fitted.
TEST_F(MergeOne, PreviewOnThePoolShowsTheSavedMergeFitted) {
  namespace t = testing;
  auto write = [&](const std::string& name, const Image& img) {
    auto png = imaging::encode_png_fast(img);
    ASSERT_TRUE(png) << png.error();
    std::ofstream(file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  };
  write("mark.png", t::pattern(70, 45, ColorType::Rgba8));
  for (ColorType type : {ColorType::Rgb8, ColorType::Rgba8}) {
    SCOPED_TRACE(imaging::color_type_name(type));
    // A 1100 x 960 base and a 700 x 450 mark, fitted into 640 x 400.
    write("big.png", t::pattern(1100, 960, type));
    MergeTask task;
    task.base_path = file("big.png");
    task.wm_path = file("mark.png");
    task.save_path = file("merged.qoi");  // lossless, and quicker to write than a PNG
    task.wm_w = 700, task.wm_h = 450, task.x = 300, task.y = 200;
    task.opacity = 0.6f, task.rotate_z = 12, task.rotate_x = 25, task.rotate_y = -20;
    task.perspective = 2, task.mirror = true;
    ASSERT_TRUE(merge_one(task));
    // The single-threaded merge read back and fitted is the reference for the preview.
    const Image expected = fit_preview(t::decode_file(file("merged.qoi")), 640, 400);
    auto url = get_merge_preview(task.base_path, task.wm_path, task.wm_w, task.wm_h, task.x, task.y,
                                 task.opacity, task.rotate_z, task.rotate_x, task.rotate_y,
                                 task.mirror, task.perspective, 640, 400);
    ASSERT_TRUE(url) << url.error();
    const Image shown = t::decode_data_url(*url);
    ASSERT_EQ(shown.type(), ColorType::Rgba8);
    ASSERT_EQ(shown.width(), expected.width());
    ASSERT_EQ(shown.height(), expected.height());
    EXPECT_TRUE(std::equal(shown.bytes().begin(), shown.bytes().end(), expected.bytes().begin()));
  }
}

TEST_F(MergeOne, PreviewReportsTheBaseFirst) {
  std::ofstream(file("notes.xyz")) << "not an image";
  // Both inputs are bad; only the base's error is expected.
  auto bad_both = get_merge_preview(file("nope.png"), file("notes.xyz"), 10, 10, 0, 0, 1, 0, 0, 0,
                                    false, 1, 30, 30);
  ASSERT_FALSE(bad_both);
  EXPECT_EQ(bad_both.error(), "No such file or directory (os error 2)");
  auto bad_wm = get_merge_preview(file("base.png"), file("notes.xyz"), 10, 10, 0, 0, 1, 0, 0, 0,
                                  false, 1, 30, 30);
  ASSERT_FALSE(bad_wm);
  EXPECT_EQ(bad_wm.error(), "The file extension `.\"xyz\"` was not recognized as an image format");
  // 100000 x 100000 is refused with a message containing "too large".
  auto huge = get_merge_preview(file("base.png"), file("wm.png"), 100000, 100000, 0, 0, 1, 0, 0, 0,
                                false, 1, 30, 30);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("too large"), std::string::npos) << huge.error();
}

}  // namespace
}  // namespace tessera::commands
