// The Radiance HDR reader against files written here byte by byte: flat pixels, the old
// run-length encoding (a pixel 1, 1, 1, n repeats the one before, counts of consecutive repeats
// shifted 8 bits further each), the per-channel encoding, and scanlines of all of them in one
// file.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {

using Rgbe = std::array<uint8_t, 4>;
using Bytes = std::vector<uint8_t>;

// A distinct pixel for each k; never 1, 1, 1 (a repeat) nor 2, 2 (a run-length scanline).
Rgbe colour(uint32_t k) {
  return {uint8_t(128 + k % 100), uint8_t(40 + k % 7), uint8_t(k * 13 % 256),
          uint8_t(120 + k % 20)};
}
Rgbe repeat(uint8_t n) {
  return {1, 1, 1, n};
}

Bytes header(uint32_t w, uint32_t h) {
  const std::string text = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) +
                           " +X " + std::to_string(w) + "\n";
  return Bytes(text.begin(), text.end());
}

void put(Bytes& out, std::initializer_list<Rgbe> pixels) {
  for (const Rgbe& p : pixels) out.insert(out.end(), p.begin(), p.end());
}

// One scanline in the per-channel encoding: literal stretches of up to 128 bytes, and one run
// for the exponent.
void put_channel_runs(Bytes& out, const std::vector<Rgbe>& line) {
  const size_t w = line.size();
  out.insert(out.end(), {2, 2, uint8_t(w >> 8), uint8_t(w)});
  for (int c = 0; c < 3; ++c)
    for (size_t x = 0; x < w;) {
      const size_t n = std::min<size_t>(128, w - x);
      out.push_back(uint8_t(n));
      for (size_t i = 0; i < n; ++i) out.push_back(line[x + i][c]);
      x += n;
    }
  for (size_t x = 0; x < w;) {
    const size_t n = std::min<size_t>(127, w - x);
    out.insert(out.end(), {uint8_t(128 + n), line[0][3]});
    x += n;
  }
}

float value(uint8_t mantissa, uint8_t exponent) {
  return exponent ? std::ldexp(float(mantissa), int(exponent) - 136) : 0.0f;
}

struct Variant {
  const char* name;
  uint32_t width, height;
  Bytes data;                // the scanlines
  std::vector<Rgbe> pixels;  // what they hold, top row first
};

// Old encoding, narrow (such files are never of the per-channel kind): repeats inside a row and
// one at a row's start, which repeats the previous row's last pixel.
Variant narrow_repeats() {
  Variant v{"NarrowRepeats", 5, 2, {}, {}};
  const Rgbe a = colour(1), b = colour(2), c = colour(3);
  put(v.data, {a, repeat(2), b, c, /* row 2 */ repeat(2), a, b, repeat(1)});
  v.pixels = {a, a, a, b, c, c, c, a, b, b};
  return v;
}

// Old encoding, wide: counts over 255 from consecutive repeats (87, then 2 << 8).
Variant wide_shifted_counts() {
  Variant v{"WideShiftedCounts", 600, 2, {}, {}};
  const Rgbe a = colour(4), b = colour(5);
  put(v.data, {a, repeat(87), repeat(2)});
  for (int i = 0; i < 600; ++i) v.pixels.push_back(a);
  // Row 2: two plain pixels, b, b repeated 4 + (2 << 8) times, then 81 plain pixels.
  put(v.data, {colour(6), colour(7), b, repeat(4), repeat(2)});
  v.pixels.insert(v.pixels.end(), {colour(6), colour(7)});
  for (int i = 0; i < 517; ++i) v.pixels.push_back(b);
  for (uint32_t k = 0; k < 81; ++k) {
    put(v.data, {colour(100 + k)});
    v.pixels.push_back(colour(100 + k));
  }
  return v;
}

// Scanlines of each kind in one file: per-channel, old with repeats, flat.
Variant mixed_scanlines() {
  Variant v{"MixedScanlines", 9, 3, {}, {}};
  std::vector<Rgbe> first;
  for (uint32_t k = 0; k < 9; ++k)
    first.push_back(Rgbe{colour(k)[0], colour(k)[1], colour(k)[2], 130});
  put_channel_runs(v.data, first);
  v.pixels = first;
  const Rgbe a = colour(20);
  put(v.data, {a, repeat(8)});
  for (int i = 0; i < 9; ++i) v.pixels.push_back(a);
  for (uint32_t k = 30; k < 39; ++k) {
    put(v.data, {colour(k)});
    v.pixels.push_back(colour(k));
  }
  return v;
}

// A repeat before any pixel has nothing to repeat: it is a pixel of its own.
Variant leading_repeat() {
  Variant v{"LeadingRepeat", 3, 1, {}, {}};
  put(v.data, {repeat(140), repeat(2)});
  v.pixels = {repeat(140), repeat(140), repeat(140)};
  return v;
}

class HdrVariants : public ::testing::TestWithParam<Variant> {};

TEST_P(HdrVariants, DecodeToTheirPixels) {
  const Variant& v = GetParam();
  Bytes file = header(v.width, v.height);
  file.insert(file.end(), v.data.begin(), v.data.end());
  auto size = hdr_codec.read_size(file);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, v.width);
  EXPECT_EQ(size->height, v.height);
  auto im = hdr_codec.decode(file, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  ASSERT_EQ(im->type(), ColorType::Rgb32F);
  ASSERT_EQ(im->width(), v.width);
  ASSERT_EQ(im->height(), v.height);
  ASSERT_EQ(v.pixels.size(), size_t(v.width) * v.height);
  const auto* f = reinterpret_cast<const float*>(im->data());
  for (size_t i = 0; i < v.pixels.size(); ++i)
    for (int c = 0; c < 3; ++c)
      ASSERT_EQ(f[i * 3 + c], value(v.pixels[i][c], v.pixels[i][3])) << "pixel " << i << " " << c;
}

INSTANTIATE_TEST_SUITE_P(Hdr, HdrVariants,
                         ::testing::Values(narrow_repeats(), wide_shifted_counts(),
                                           mixed_scanlines(), leading_repeat()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Hdr, RefusesDamagedRuns) {
  const std::string bad = "Radiance HDR decoding failed: bad run-length data";
  const std::string truncated = "Radiance HDR decoding failed: the file is truncated";
  struct Case {
    const char* name;
    uint32_t width, height;
    Bytes data;
    std::string error;
  };
  auto pixels = [](std::initializer_list<Rgbe> p) {
    Bytes b;
    put(b, p);
    return b;
  };
  const Rgbe a = colour(1);
  const Case cases[] = {
      {"repeat past the row's end", 5, 1, pixels({a, repeat(5)}), bad},
      {"shifted past the row's end", 600, 1, pixels({a, repeat(0), repeat(3)}), bad},
      {"shifted beyond 32 bits", 5, 1,
       pixels({a, repeat(0), repeat(0), repeat(0), repeat(0), repeat(1)}), bad},
      {"row cut short", 9, 2, pixels({a, repeat(8), a, repeat(3)}), truncated},
      // 6000 rows in a few bytes: refused before the image is allocated.
      {"rows missing", 6000, 6000, pixels({a, repeat(255)}), truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = header(c.width, c.height);
    file.insert(file.end(), c.data.begin(), c.data.end());
    auto im = hdr_codec.decode(file, kDecodeBudget);
    ASSERT_FALSE(im);
    EXPECT_EQ(im.error(), c.error);
  }
}

}  // namespace
}  // namespace tessera::imaging
