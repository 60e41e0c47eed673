// The resize against a plain double-precision reference: every target pixel computed directly
// from every source pixel with the stretched kernel, weights normalised, no fixed point.
#include "imaging/resize.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

using namespace tessera::imaging;
using namespace tessera::imaging::testing;

namespace {

double ref_kernel(Filter f, double x) {
  x = std::fabs(x);
  if (f == Filter::Triangle) return x < 1 ? 1 - x : 0;
  if (x >= 3) return 0;
  if (x == 0) return 1;
  double a = M_PI * x, b = M_PI * x / 3;
  return std::sin(a) / a * std::sin(b) / b;
}

// Weights of every source index for target index t.
std::vector<double> ref_weights(Filter f, uint32_t in, uint32_t out, uint32_t t) {
  double ratio = double(in) / out, scale = std::max(1.0, ratio);
  double centre = (t + 0.5) * ratio;
  std::vector<double> w(in);
  double sum = 0;
  for (uint32_t i = 0; i < in; ++i) sum += w[i] = ref_kernel(f, (i + 0.5 - centre) / scale);
  for (auto& v : w) v /= sum;
  return w;
}

Image reference(const Image& src, uint32_t ow, uint32_t oh, Filter f) {
  int nc = channels(src.type());
  Image out(ow, oh, src.type());
  std::vector<std::vector<double>> wx(ow), wy(oh);
  for (uint32_t x = 0; x < ow; ++x) wx[x] = ref_weights(f, src.width(), ow, x);
  for (uint32_t y = 0; y < oh; ++y) wy[y] = ref_weights(f, src.height(), oh, y);
  for (uint32_t y = 0; y < oh; ++y)
    for (uint32_t x = 0; x < ow; ++x)
      for (int c = 0; c < nc; ++c) {
        double acc = 0;
        for (uint32_t sy = 0; sy < src.height(); ++sy) {
          if (wy[y][sy] == 0) continue;
          double row = 0;
          for (uint32_t sx = 0; sx < src.width(); ++sx)
            if (wx[x][sx] != 0)
              row += wx[x][sx] * sample_at(src, (size_t(sy) * src.width() + sx) * nc + c);
          acc += wy[y][sy] * row;
        }
        size_t i = (size_t(y) * ow + x) * nc + c;
        switch (bytes_per_sample(src.type())) {
          case 1:
            out.data()[i] = uint8_t(std::clamp(std::round(acc), 0.0, 255.0));
            break;
          case 2: {
            uint16_t v = uint16_t(std::clamp(std::round(acc), 0.0, 65535.0));
            std::memcpy(out.data() + 2 * i, &v, 2);
            break;
          }
          default: {
            float v = float(acc);
            std::memcpy(out.data() + 4 * i, &v, 4);
          }
        }
      }
  return out;
}

// A busier source than the smooth pattern: edges and noise make the filters' lobes matter.
Image busy(uint32_t w, uint32_t h, ColorType type) {
  Image img = pattern(w, h, type);
  uint32_t seed = 12345;
  size_t n = size_t(w) * h * channels(type);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    if ((seed >> 16) % 4 != 0) continue;
    double v = ((seed >> 8) & 0xff) / 255.0;
    switch (bytes_per_sample(type)) {
      case 1:
        img.data()[i] = uint8_t(v * 255);
        break;
      case 2: {
        uint16_t s = uint16_t(v * 65535);
        std::memcpy(img.data() + 2 * i, &s, 2);
        break;
      }
      default: {
        float f = float(v * 1.5);  // float samples may lie above 1
        std::memcpy(img.data() + 4 * i, &f, 4);
      }
    }
  }
  return img;
}

}  // namespace

TEST(Resize, MatchesDoubleReferenceForEveryTypeAndFilter) {
  struct Size2 {
    uint32_t sw, sh, dw, dh;
  };
  const Size2 sizes[] = {
      {37, 23, 18, 11},  // reduce by about half
      {37, 23, 61, 40},  // enlarge
      {37, 23, 37, 50},  // one axis only
      {40, 30, 13, 7},   // reduce by three and more
      {37, 23, 1, 1},    // everything into one pixel
      {5, 3, 41, 2},     // a source shorter than the filter window
      {64, 8, 21, 8},    // width only
  };
  const ColorType types[] = {
      ColorType::L8,   ColorType::La8,   ColorType::Rgb8,   ColorType::Rgba8,  ColorType::L16,
      ColorType::La16, ColorType::Rgb16, ColorType::Rgba16, ColorType::Rgb32F, ColorType::Rgba32F};
  for (Filter f : {Filter::Triangle, Filter::Lanczos3})
    for (auto s : sizes)
      for (auto t : types) {
        SCOPED_TRACE(std::string(f == Filter::Triangle ? "triangle " : "lanczos3 ") +
                     color_type_name(t) + " " + std::to_string(s.sw) + "x" + std::to_string(s.sh) +
                     " -> " + std::to_string(s.dw) + "x" + std::to_string(s.dh));
        Image src = busy(s.sw, s.sh, t);
        auto out = resize(src, s.dw, s.dh, f);
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->type(), t);
        ASSERT_EQ(out->width(), s.dw);
        ASSERT_EQ(out->height(), s.dh);
        double tolerance = is_float(t) ? 1e-4 : 1;
        EXPECT_LE(max_diff(reference(src, s.dw, s.dh, f), *out), tolerance);
      }
}

TEST(Resize, WideRowsTakeTheVectorPathExactlyEnough) {
  // Reductions like the photographs' (50 % and to a fixed width), where windows are 12-16 taps.
  for (auto t : {ColorType::Rgb8, ColorType::Rgba8})
    for (auto [dw, dh] : {std::pair{150u, 41u}, std::pair{96u, 31u}, std::pair{301u, 3u}}) {
      Image src = busy(300, 83, t);
      for (Filter f : {Filter::Triangle, Filter::Lanczos3}) {
        auto out = resize(src, dw, dh, f);
        ASSERT_TRUE(out.has_value());
        EXPECT_LE(max_diff(reference(src, dw, dh, f), *out), 1) << dw << "x" << dh;
      }
    }
}

TEST(Resize, NearestTakesThePixelUnderEachCentre) {
  Image src = busy(7, 5, ColorType::Rgba16);
  auto out = resize(src, 3, 12, Filter::Nearest);
  ASSERT_TRUE(out.has_value());
  for (uint32_t y = 0; y < 12; ++y)
    for (uint32_t x = 0; x < 3; ++x) {
      uint32_t sx = uint32_t((x + 0.5) * 7 / 3), sy = uint32_t((y + 0.5) * 5 / 12);
      ASSERT_EQ(std::memcmp(out->row(y) + x * 8, src.row(sy) + sx * 8, 8), 0) << x << "," << y;
    }
}

TEST(Resize, SameSizeIsAPlainCopy) {
  for (Filter f : {Filter::Nearest, Filter::Triangle, Filter::Lanczos3}) {
    Image src = busy(9, 4, ColorType::La16);
    auto out = resize(src, 9, 4, f);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->type(), src.type());
    EXPECT_EQ(std::memcmp(out->data(), src.data(), src.size_bytes()), 0);
  }
}

TEST(Resize, ConstantImageStaysConstant) {
  // Weights of every window sum to one, also in fixed point: no drift at the edges.
  Image src(50, 40, ColorType::Rgba8);
  std::memset(src.data(), 200, src.size_bytes());
  for (Filter f : {Filter::Triangle, Filter::Lanczos3}) {
    auto out = resize(src, 17, 93, f);
    ASSERT_TRUE(out.has_value());
    for (uint8_t v : out->bytes()) ASSERT_EQ(v, 200);
  }
}

namespace {

bool same_pixels(const Image& a, const Image& b) {
  return a.width() == b.width() && a.height() == b.height() && a.type() == b.type() &&
         std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

}  // namespace

TEST(Resize, PoolGivesTheSamePixelsAsOneThread) {
  // Above a megapixel the pool takes bands of target rows; the band edges must not show.
  struct Case {
    ColorType type;
    uint32_t sw, sh, dw, dh;
  };
  const Case cases[] = {
      {ColorType::Rgb8, 1210, 900, 484, 360},  // the previews' reduction by 2.5
      {ColorType::Rgba8, 1100, 1000, 733, 999}, {ColorType::L8, 1024, 1024, 1000, 77},
      {ColorType::La8, 1030, 1020, 515, 1100},  // enlarged in height
      {ColorType::Rgb16, 1100, 1000, 321, 250}, {ColorType::Rgba32F, 1000, 1100, 300, 301},
  };
  for (const Case& c : cases)
    for (Filter f : {Filter::Triangle, Filter::Lanczos3}) {
      SCOPED_TRACE(std::string(color_type_name(c.type)) + " " + std::to_string(c.dw) + "x" +
                   std::to_string(c.dh) + (f == Filter::Triangle ? " triangle" : " lanczos3"));
      const Image src = busy(c.sw, c.sh, c.type);
      auto one = resize(src, c.dw, c.dh, f, Threads::One);
      auto pool = resize(src, c.dw, c.dh, f, Threads::Pool);
      ASSERT_TRUE(one.has_value() && pool.has_value());
      EXPECT_TRUE(same_pixels(*one, *pool));
    }
}

TEST(Resize, RowsFromASourceGiveTheImagesPixels) {
  // Rows handed over as pointers of the source's own, written into the scratch row, or as null
  // for a row of zeros; each row written into the scratch lives in an allocation of exactly its
  // size, so that a read past its end shows under a memory checker.
  for (ColorType t :
       {ColorType::Rgb8, ColorType::Rgba8, ColorType::La8, ColorType::Rgb16, ColorType::Rgba32F})
    for (auto [sw, sh, dw, dh] :
         {std::array<uint32_t, 4>{301, 83, 120, 33}, std::array<uint32_t, 4>{5, 3, 41, 2},
          std::array<uint32_t, 4>{1300, 900, 520, 360}, std::array<uint32_t, 4>{64, 40, 64, 40}})
      for (Filter f : {Filter::Nearest, Filter::Triangle, Filter::Lanczos3}) {
        SCOPED_TRACE(std::string(color_type_name(t)) + " " + std::to_string(sw) + "x" +
                     std::to_string(sh) + " -> " + std::to_string(dw) + "x" + std::to_string(dh));
        Image whole = busy(sw, sh, t);
        for (uint32_t y = 0; y < sh; y += 3) std::memset(whole.row(y), 0, whole.row_bytes());
        RowSource source{sw, sh, t, [&whole](uint32_t y, uint8_t* scratch) -> const uint8_t* {
                           if (y % 3 == 0) return nullptr;
                           if (y % 3 == 1) return whole.row(y);
                           std::memcpy(scratch, whole.row(y), whole.row_bytes());
                           return scratch;
                         }};
        auto expected = resize(whole, dw, dh, f);
        auto got = resize_rows(source, dw, dh, f, Threads::Pool);
        ASSERT_TRUE(expected.has_value() && got.has_value());
        EXPECT_TRUE(same_pixels(*expected, *got));
      }
}

TEST(Resize, RowsEndingAtTheirAllocationAreReadOnlyWithinIt) {
  // Every row in a buffer of exactly its size (a memory checker flags any read past it), at widths
  // where the vector loads would reach beyond the row: the result equals the contiguous image's.
  for (ColorType t : {ColorType::Rgb8, ColorType::Rgba8})
    for (uint32_t sw : {1u, 2u, 3u, 7u, 40u, 301u}) {
      SCOPED_TRACE(std::string(color_type_name(t)) + " width " + std::to_string(sw));
      const uint32_t sh = 9;
      const Image whole = busy(sw, sh, t);
      std::vector<std::vector<uint8_t>> rows(sh);
      for (uint32_t y = 0; y < sh; ++y)
        rows[y].assign(whole.row(y), whole.row(y) + whole.row_bytes());
      RowSource source{sw, sh, t,
                       [&rows](uint32_t y, uint8_t*) -> const uint8_t* { return rows[y].data(); }};
      for (auto [dw, dh] :
           {std::pair{1u, 1u}, std::pair{sw * 3 + 1, 4u}, std::pair{sw / 2 + 1, 3u}})
        for (Filter f : {Filter::Triangle, Filter::Lanczos3}) {
          auto expected = resize(whole, dw, dh, f);
          auto got = resize_rows(source, dw, dh, f);
          ASSERT_TRUE(expected.has_value() && got.has_value());
          EXPECT_TRUE(same_pixels(*expected, *got)) << dw << "x" << dh;
        }
    }
}
