// The TGA reader against files written here byte by byte: every image type, pixel depth, origin
// and colour-map form, each against the pixels it must give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {

constexpr uint32_t W = 5, H = 4;

struct Px {
  uint8_t r, g, b, a;
  bool operator==(const Px&) const = default;
};

// The picture, top row first: runs of equal pixels that go on from one row into the next (for
// the run-length packets), then pixels that all differ; no row reads the same mirrored.
Px picture(uint32_t x, uint32_t y) {
  const uint32_t i = y * W + x;
  const uint32_t k = i < 9 ? i / 3 : i;
  return Px{uint8_t(20 + 11 * k), uint8_t(200 - 9 * k), uint8_t(k * 37 % 256),
            uint8_t(k % 2 ? 255 - 13 * k : 13 * k)};
}

enum class Form { Grey8, Grey16, Bgr15, Bgr16, Bgr24, Bgra32, Index8, Index16 };

struct Variant {
  const char* name;
  uint8_t image_type;  // 1, 2, 3 and the run-length 9, 10, 11
  Form form;
  uint8_t descriptor;         // alpha bits, bit 4 right-to-left, bit 5 top-down
  ColorType type;             // what the file must read as
  uint8_t map_bits = 0;       // a colour map of this entry size, 0 for none
  uint16_t map_first = 0;     // the index of its first entry
  bool attribute_set = true;  // 16-bit colours: the top bit carries alpha >= 128
};

uint8_t five(uint8_t v) {
  return uint8_t(v >> 3);
}
uint8_t from_five(uint8_t v) {
  return uint8_t(std::lround(v * 255.0 / 31.0));
}

// A colour in 2, 3 or 4 bytes as TGA stores it (B, G, R, A; 16-bit: A RRRRR GGGGG BBBBB).
void put_colour(std::vector<uint8_t>& out, const Px& p, int bits, bool attribute) {
  if (bits == 15 || bits == 16) {
    const uint16_t v = uint16_t(five(p.r) << 10 | five(p.g) << 5 | five(p.b) |
                                (attribute && p.a >= 128 ? 0x8000 : 0));
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
    return;
  }
  out.insert(out.end(), {p.b, p.g, p.r});
  if (bits == 32) out.push_back(p.a);
}

int pixel_bytes(Form f) {
  switch (f) {
    case Form::Grey8:
    case Form::Index8:
      return 1;
    case Form::Bgr24:
      return 3;
    case Form::Bgra32:
      return 4;
    default:
      return 2;
  }
}

// Run-length packets over the pixels in file order, regardless of rows: repeats for two or more
// equal pixels, literal packets between them.
std::vector<uint8_t> run_length(const std::vector<uint8_t>& px, int n) {
  std::vector<uint8_t> out;
  const size_t count = px.size() / n;
  auto same = [&](size_t a, size_t b) { return std::memcmp(&px[a * n], &px[b * n], n) == 0; };
  for (size_t i = 0; i < count;) {
    size_t run = 1;
    while (i + run < count && run < 128 && same(i, i + run)) ++run;
    if (run >= 2) {
      out.push_back(uint8_t(0x80 | (run - 1)));
      out.insert(out.end(), px.begin() + i * n, px.begin() + (i + 1) * n);
      i += run;
      continue;
    }
    size_t lit = 1;
    while (i + lit < count && lit < 128 && !(i + lit + 1 < count && same(i + lit, i + lit + 1)))
      ++lit;
    out.push_back(uint8_t(lit - 1));
    out.insert(out.end(), px.begin() + i * n, px.begin() + (i + lit) * n);
    i += lit;
  }
  return out;
}

// The distinct colours of the picture, in order of first appearance.
std::vector<Px> palette() {
  std::vector<Px> map;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x)
      if (std::find(map.begin(), map.end(), picture(x, y)) == map.end())
        map.push_back(picture(x, y));
  return map;
}

std::vector<uint8_t> build(const Variant& v, const std::string& id = "") {
  const bool mapped = v.form == Form::Index8 || v.form == Form::Index16;
  const std::vector<Px> map = palette();
  const int bits = v.form == Form::Grey8 || v.form == Form::Index8 ? 8
                   : v.form == Form::Bgr15                         ? 15
                   : v.form == Form::Bgr24                         ? 24
                   : v.form == Form::Bgra32                        ? 32
                                                                   : 16;
  std::vector<uint8_t> f(18, 0);
  f[0] = uint8_t(id.size());
  f[1] = v.map_bits ? 1 : 0;
  f[2] = v.image_type;
  const uint16_t map_length = v.map_bits ? uint16_t(map.size()) : 0;
  f[3] = uint8_t(v.map_first);
  f[4] = uint8_t(v.map_first >> 8);
  f[5] = uint8_t(map_length);
  f[6] = uint8_t(map_length >> 8);
  f[7] = v.map_bits;
  f[12] = W;
  f[14] = H;
  f[16] = uint8_t(bits);
  f[17] = v.descriptor;
  for (char c : id) f.push_back(uint8_t(c));
  if (v.map_bits)
    for (const Px& p : map) put_colour(f, p, v.map_bits, v.attribute_set);

  std::vector<uint8_t> px;
  const bool top_down = v.descriptor & 0x20, right_to_left = v.descriptor & 0x10;
  for (uint32_t r = 0; r < H; ++r)
    for (uint32_t c = 0; c < W; ++c) {
      const Px p = picture(right_to_left ? W - 1 - c : c, top_down ? r : H - 1 - r);
      const uint32_t index = uint32_t(std::find(map.begin(), map.end(), p) - map.begin());
      switch (v.form) {
        case Form::Grey8:
          px.push_back(p.r);
          break;
        case Form::Grey16:
          px.insert(px.end(), {p.r, p.a});
          break;
        case Form::Index8:
          px.push_back(uint8_t(v.map_first + index));
          break;
        case Form::Index16:
          px.push_back(uint8_t(v.map_first + index));
          px.push_back(uint8_t((v.map_first + index) >> 8));
          break;
        default:
          put_colour(px, p, bits, v.attribute_set);
      }
    }
  if (mapped && !v.map_bits) ADD_FAILURE() << "an index form needs a map";
  if (v.image_type >= 9) px = run_length(px, pixel_bytes(v.form));
  f.insert(f.end(), px.begin(), px.end());
  return f;
}

// The pixels the variant must give: the picture in its colour type, at the precision the form
// keeps (5 bits per colour in 15- and 16-bit colours, one bit of alpha).
Image expected(const Variant& v) {
  Image im(W, H, v.type);
  const int n = channels(v.type);
  const int depth = v.form == Form::Index8 || v.form == Form::Index16 ? v.map_bits
                    : v.form == Form::Bgr15                           ? 15
                    : v.form == Form::Bgr16                           ? 16
                                                                      : 32;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      Px p = picture(x, y);
      if (depth == 15 || depth == 16) {
        p.r = from_five(five(p.r));
        p.g = from_five(five(p.g));
        p.b = from_five(five(p.b));
        p.a = v.attribute_set ? (p.a >= 128 ? 255 : 0) : 255;
      }
      const uint8_t s[4] = {p.r, p.g, p.b, p.a};
      uint8_t* d = im.row(y) + size_t(x) * n;
      if (n == 2) {
        d[0] = p.r;
        d[1] = p.a;
      } else {
        std::memcpy(d, s, size_t(n));
      }
    }
  return im;
}

class TgaVariants : public ::testing::TestWithParam<Variant> {};

TEST_P(TgaVariants, DecodeToTheirPixels) {
  const Variant& v = GetParam();
  for (const std::string id : {"", "an image id"}) {
    SCOPED_TRACE("id \"" + id + "\"");
    const std::vector<uint8_t> file = build(v, id);
    auto size = tga_codec.read_size(file);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->width, W);
    EXPECT_EQ(size->height, H);
    auto im = tga_codec.decode(file, kDecodeBudget);
    ASSERT_TRUE(im) << im.error();
    ASSERT_EQ(im->type(), v.type) << color_type_name(im->type());
    ASSERT_EQ(im->width(), W);
    ASSERT_EQ(im->height(), H);
    const Image want = expected(v);
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) {
        const size_t n = size_t(channels(v.type));
        EXPECT_EQ(std::vector<uint8_t>(im->row(y) + x * n, im->row(y) + (x + 1) * n),
                  std::vector<uint8_t>(want.row(y) + x * n, want.row(y) + (x + 1) * n))
            << "pixel " << x << "," << y;
      }
  }
}

constexpr uint8_t kTop = 0x20, kRight = 0x10;
INSTANTIATE_TEST_SUITE_P(
    Tga, TgaVariants,
    ::testing::Values(
        // The four origins.
        Variant{"Rgb24BottomLeft", 2, Form::Bgr24, 0, ColorType::Rgb8},
        Variant{"Rgb24TopLeft", 2, Form::Bgr24, kTop, ColorType::Rgb8},
        Variant{"Rgb24BottomRight", 2, Form::Bgr24, kRight, ColorType::Rgb8},
        Variant{"Rgb24TopRight", 2, Form::Bgr24, kTop | kRight, ColorType::Rgb8},
        Variant{"Rgba32TopRight", 2, Form::Bgra32, 8 | kTop | kRight, ColorType::Rgba8},
        // 15 and 16 bits: the top bit is alpha only when the descriptor counts an alpha bit,
        // and a file that never sets it does not use it.
        Variant{"Rgb15", 2, Form::Bgr15, 0, ColorType::Rgb8},
        Variant{"Rgb16NoAlphaBits", 2, Form::Bgr16, kRight, ColorType::Rgb8},
        Variant{"Rgb16AlphaBit", 2, Form::Bgr16, 1 | kTop, ColorType::Rgba8},
        Variant{"Rgb16AlphaBitNeverSet", 2, Form::Bgr16, 1, ColorType::Rgba8, 0, 0, false},
        // Grey, 16 bits being grey and alpha.
        Variant{"Grey8Right", 3, Form::Grey8, kRight, ColorType::L8},
        Variant{"Grey16", 3, Form::Grey16, 8 | kTop, ColorType::La8},
        // Colour maps: entry sizes, a first index other than 0, 16-bit indices.
        Variant{"Map24", 1, Form::Index8, 0, ColorType::Rgb8, 24},
        Variant{"Map24FirstIndex", 1, Form::Index8, kRight, ColorType::Rgb8, 24, 7},
        Variant{"Map15", 1, Form::Index8, kTop, ColorType::Rgb8, 15, 3},
        Variant{"Map16", 1, Form::Index8, 0, ColorType::Rgb8, 16},
        Variant{"Map16AlphaBit", 1, Form::Index8, 1, ColorType::Rgba8, 16, 2},
        Variant{"Map32", 1, Form::Index8, 8 | kTop | kRight, ColorType::Rgba8, 32, 1},
        Variant{"Map32Index16", 1, Form::Index16, 8, ColorType::Rgba8, 32, 300},
        // True colour and grey with a colour map they do not use.
        Variant{"Rgb24UnusedMap", 2, Form::Bgr24, kTop, ColorType::Rgb8, 24, 4},
        Variant{"Rgba32UnusedMap16", 2, Form::Bgra32, 8, ColorType::Rgba8, 16},
        Variant{"Grey8UnusedMap", 3, Form::Grey8, 0, ColorType::L8, 32},
        // Run-length encoded, packets running on from row to row.
        Variant{"RleRgb24", 10, Form::Bgr24, 0, ColorType::Rgb8},
        Variant{"RleRgb24TopRight", 10, Form::Bgr24, kTop | kRight, ColorType::Rgb8},
        Variant{"RleRgba32Right", 10, Form::Bgra32, 8 | kRight, ColorType::Rgba8},
        Variant{"RleRgb16AlphaBit", 10, Form::Bgr16, 1 | kTop, ColorType::Rgba8},
        Variant{"RleGrey16Right", 11, Form::Grey16, 8 | kRight, ColorType::La8},
        Variant{"RleMap24FirstIndex", 9, Form::Index8, kTop, ColorType::Rgb8, 24, 240},
        Variant{"RleMap16Index16Right", 9, Form::Index16, kRight, ColorType::Rgb8, 16, 1000},
        Variant{"RleRgb24UnusedMap", 10, Form::Bgr24, kRight, ColorType::Rgb8, 15, 9}),
    [](const auto& info) { return std::string(info.param.name); });

// Damaged and hostile files: a clear error, decided where it can be before any pixel exists.
TEST(Tga, RefusesDamagedFiles) {
  auto with = [](std::vector<uint8_t> f, size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), f.begin() + at);
    return f;
  };
  const auto rgb = build({"", 2, Form::Bgr24, 0, ColorType::Rgb8});
  const auto rle = build({"", 10, Form::Bgr24, 0, ColorType::Rgb8});
  const auto map = build({"", 1, Form::Index8, 0, ColorType::Rgb8, 24, 10});
  std::vector<uint8_t> short_rgb(rgb.begin(), rgb.end() - 1);
  std::vector<uint8_t> short_rle(rle.begin(), rle.end() - 1);
  // 65535 x 65535 of 24 bits: 12 GiB of pixels, from a header alone.
  std::vector<uint8_t> huge(rgb.begin(), rgb.begin() + 18);
  huge = with(huge, 12, {0xFF, 0xFF, 0xFF, 0xFF});
  // 8000 x 8000 would fit the budget, but the pixel data is not there.
  std::vector<uint8_t> large = with(huge, 12, {0x40, 0x1F, 0x40, 0x1F});
  const std::string truncated = "TGA decoding failed: the file is truncated";
  const std::string outside = "TGA decoding failed: a colour index lies outside the colour map";
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string error;
  };
  const Case cases[] = {
      {"short pixels", short_rgb, truncated},
      {"short packets", short_rle, truncated},
      {"huge", huge, "Memory limit exceeded"},
      {"large but empty", large, truncated},
      {"index past the map", with(map, 18 + 3 * palette().size(), {200}), outside},
      {"index below the first entry", with(map, 18 + 3 * palette().size(), {9}), outside},
      {"indices without a map", with(map, 1, {0}), "TGA header is invalid: bad colour map"},
      {"map of unknown entry size", with(rgb, 1, {1, 2, 0, 0, 1, 0, 8}),
       "TGA header is invalid: bad colour map"},
      {"unknown image type", with(rgb, 2, {4}), "TGA header is invalid: unknown image type"},
      {"colour of 8 bits", with(rgb, 16, {8}), "TGA header is invalid: unsupported pixel depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto im = tga_codec.decode(c.file, kDecodeBudget);
    ASSERT_FALSE(im);
    EXPECT_EQ(im.error(), c.error);
  }
  auto size = tga_codec.read_size(large);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 8000u);
  EXPECT_EQ(decode_memory_claimed(), 0u);
}

}  // namespace
}  // namespace tessera::imaging
