// The BMP reader over the variants that Windows and OS/2 programs and common libraries write:
// files laid out byte by byte here (every header size, both row orders, every depth, bit fields,
// run-length data, short palettes) against the pixels they stand for, files written by
// ImageMagick against ImageMagick's own reading, and the header-only size read beside each.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/convert.h"
#include "imaging/io.h"
#include "test_support.h"

namespace tessera::imaging {
namespace {
using namespace testing;

void put16(Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF), put16(b, at + 2, v >> 16);
}

// A BMP file as a writer lays it out: file header, info header of `header` bytes, masks from
// offset 40 of the info header (inside it, or after a shorter one), the colour table, then the
// pixel data at `offset` (by default right after the table).
struct Bmp {
  uint32_t header = 40;
  int32_t width = 0, height = 0;  // a negative height stores the rows top-down
  uint16_t bpp = 24;
  uint32_t compression = 0;
  std::vector<uint32_t> masks;
  std::vector<uint32_t> palette;         // 0xRRGGBB
  std::optional<uint32_t> colours_used;  // biClrUsed; by default the table's length
  Bytes data;
  std::optional<uint32_t> offset;
};

Bytes write_bmp(const Bmp& b) {
  Bytes info(b.header, 0);
  put32(info, 0, b.header);
  if (b.header == 12) {
    put16(info, 4, uint32_t(b.width)), put16(info, 6, uint32_t(b.height));
    put16(info, 8, 1), put16(info, 10, b.bpp);
  } else {
    put32(info, 4, uint32_t(b.width)), put32(info, 8, uint32_t(b.height));
    put16(info, 12, 1), put16(info, 14, b.bpp);
    if (b.header >= 20) put32(info, 16, b.compression);
    if (b.header >= 36) put32(info, 32, b.colours_used.value_or(uint32_t(b.palette.size())));
  }
  for (size_t i = 0; i < b.masks.size(); ++i) put32(info, 40 + 4 * i, b.masks[i]);
  for (uint32_t c : b.palette) {
    info.push_back(uint8_t(c)), info.push_back(uint8_t(c >> 8)), info.push_back(uint8_t(c >> 16));
    if (b.header != 12) info.push_back(0);
  }
  const uint32_t offset = b.offset.value_or(uint32_t(14 + info.size()));
  Bytes f = {'B', 'M'};
  put32(f, 2, uint32_t(14 + info.size() + b.data.size()));
  put32(f, 6, 0), put32(f, 10, offset);
  f.insert(f.end(), info.begin(), info.end());
  if (f.size() < offset) f.resize(offset, 0xEE);  // a gap before the pixels
  f.insert(f.end(), b.data.begin(), b.data.end());
  return f;
}

// Rows of raw pixel values (palette indices or packed pixels), given top row first, packed at
// `bpp` bits and padded to 4 bytes, in the file's row order.
Bytes pack_rows(const std::vector<uint32_t>& values, uint32_t w, uint32_t h, uint32_t bpp,
                bool top_down) {
  const size_t stride = (size_t(w) * bpp + 31) / 32 * 4;
  Bytes out(stride * h, 0);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = out.data() + stride * (top_down ? y : h - 1 - y);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t v = values[size_t(y) * w + x];
      if (bpp < 8) {
        row[x * bpp / 8] |= uint8_t(v << (8 - bpp - x * bpp % 8));
      } else {
        for (uint32_t k = 0; k < bpp / 8; ++k) row[x * bpp / 8 + k] = uint8_t(v >> (8 * k));
      }
    }
  }
  return out;
}

Image make_image(uint32_t w, uint32_t h, ColorType type,
                 const std::function<std::array<uint8_t, 4>(uint32_t, uint32_t)>& at) {
  Image im(w, h, type);
  const int n = channels(type);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      auto p = at(x, y);
      for (int c = 0; c < n; ++c) im.row(y)[x * n + c] = p[c];
    }
  return im;
}

std::array<uint8_t, 4> rgb_of(uint32_t c) {
  return {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), 255};
}

// A picture of `w` x `h` palette indices and the palette they index; entry 0 is a colour of its
// own, so that it differs from black.
constexpr uint32_t kW = 5, kH = 3;
std::vector<uint32_t> palette_of(uint32_t n) {
  std::vector<uint32_t> p;
  for (uint32_t i = 0; i < n; ++i) p.push_back(0x102030u + i * 0x0B1D07u);
  return p;
}
std::vector<uint32_t> indices(uint32_t w, uint32_t h, uint32_t colours) {
  std::vector<uint32_t> v;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) v.push_back((x * 3 + y * 7 + x * y) % colours);
  return v;
}

struct Case {
  std::string name;
  Bytes file;
  Image expected;
};

Case palette_case(const std::string& name, uint32_t header, uint16_t bpp, bool top_down,
                  uint32_t entries, uint32_t max_index) {
  const auto idx = indices(kW, kH, max_index);
  const auto pal = palette_of(entries);
  Bmp b;
  b.header = header, b.width = kW, b.height = top_down ? -int32_t(kH) : int32_t(kH), b.bpp = bpp;
  b.palette = pal;
  b.data = pack_rows(idx, kW, kH, bpp, top_down);
  // Indices past the palette come out black.
  Image expected = make_image(kW, kH, ColorType::Rgb8, [&](uint32_t x, uint32_t y) {
    const uint32_t i = idx[y * kW + x];
    return i < pal.size() ? rgb_of(pal[i]) : std::array<uint8_t, 4>{0, 0, 0, 255};
  });
  return {name, write_bmp(b), std::move(expected)};
}

Case truecolour_case(const std::string& name, uint32_t header, bool top_down) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < kW * kH; ++i) v.push_back((i * 0x3A5F17u + 0x0F0000u) & 0xFFFFFF);
  Bmp b;
  b.header = header, b.width = kW, b.height = top_down ? -int32_t(kH) : int32_t(kH), b.bpp = 24;
  b.data = pack_rows(v, kW, kH, 24, top_down);
  return {name, write_bmp(b), make_image(kW, kH, ColorType::Rgb8, [&](uint32_t x, uint32_t y) {
            return rgb_of(v[y * kW + x]);
          })};
}

// Bit fields: channel values drawn over their whole range (zero and full included), packed by
// the masks; each comes out as v * 255 / (2^bits - 1), rounded.
struct Fields {
  uint32_t r, g, b, a;  // masks
};
int bits_of(uint32_t m) {
  int n = 0;
  for (; m; m &= m - 1) ++n;
  return n;
}
int shift_of(uint32_t m) {
  int s = 0;
  while (m && !(m & 1)) m >>= 1, ++s;
  return s;
}
Case bitfield_case(const std::string& name, uint32_t header, uint16_t bpp, uint32_t compression,
                   Fields f, bool alpha_out, bool write_masks = true, bool top_down = false) {
  const uint32_t masks[4] = {f.r, f.g, f.b, f.a};
  std::vector<uint32_t> v;
  std::vector<std::array<uint8_t, 4>> want;
  for (uint32_t i = 0; i < kW * kH; ++i) {
    uint32_t px = 0;
    std::array<uint8_t, 4> out{0, 0, 0, 255};
    for (int c = 0; c < 4; ++c) {
      if (!masks[c]) continue;
      const uint64_t max = (uint64_t(1) << bits_of(masks[c])) - 1;
      uint64_t s = i == 0 ? max : i == 1 ? 0 : (i * 2654435761u >> (c * 3)) % (max + 1);
      px |= uint32_t(s << shift_of(masks[c]));
      if (c < 3 || alpha_out) out[c] = uint8_t(std::lround(double(s) * 255.0 / double(max)));
    }
    // Bits outside every mask are set too: they must not show.
    uint32_t unused = ~(f.r | f.g | f.b | f.a);
    if (bpp == 16) unused &= 0xFFFF;
    v.push_back(px | unused);
    want.push_back(out);
  }
  Bmp b;
  b.header = header, b.width = kW, b.height = top_down ? -int32_t(kH) : int32_t(kH), b.bpp = bpp;
  b.compression = compression;
  if (write_masks) b.masks = {f.r, f.g, f.b};
  if (write_masks && (header >= 56 || compression == 6)) b.masks.push_back(f.a);
  b.data = pack_rows(v, kW, kH, bpp, top_down);
  return {name, write_bmp(b),
          make_image(kW, kH, alpha_out ? ColorType::Rgba8 : ColorType::Rgb8,
                     [&](uint32_t x, uint32_t y) { return want[y * kW + x]; })};
}

// Run-length data with its expected indices (top row first); skipped pixels take entry 0.
Case rle_case(const std::string& name, uint16_t bpp, uint32_t w, uint32_t h, Bytes data,
              const std::vector<uint32_t>& expected_indices, bool top_down = false) {
  const auto pal = palette_of(bpp == 8 ? 12 : 16);
  Bmp b;
  b.width = int32_t(w), b.height = top_down ? -int32_t(h) : int32_t(h), b.bpp = bpp;
  b.compression = bpp == 8 ? 1 : 2;
  b.palette = pal;
  b.data = std::move(data);
  return {name, write_bmp(b), make_image(w, h, ColorType::Rgb8, [&](uint32_t x, uint32_t y) {
            return rgb_of(pal[expected_indices[y * w + x]]);
          })};
}

std::vector<Case> cases() {
  std::vector<Case> c;
  // Palettes of every depth, both row orders, the Windows, OS/2 1.x and OS/2 2.x headers.
  for (uint16_t bpp : {1, 2, 4, 8})
    for (uint32_t header : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
      for (bool top_down : {false, true}) {
        if (header == 12 && top_down) continue;  // OS/2 1.x sizes are unsigned
        const uint32_t n = 1u << bpp;
        c.push_back(palette_case("pal" + std::to_string(bpp) + " header " + std::to_string(header) +
                                     (top_down ? " top-down" : ""),
                                 header, bpp, top_down, bpp == 8 ? 40 : n, bpp == 8 ? 40 : n));
      }
  // Shorter palettes than the depth allows: biClrUsed, or for OS/2 1.x only the pixel offset,
  // says how long; indices past the end are black.
  c.push_back(palette_case("pal8 with 6 colours", 40, 8, false, 6, 9));
  c.push_back(palette_case("pal4 with 3 colours", 40, 4, true, 3, 5));
  c.push_back(palette_case("OS/2 pal8 with 6 colours", 12, 8, false, 6, 9));
  c.push_back(palette_case("OS/2 pal4 with 3 colours", 12, 4, false, 3, 5));
  c.push_back(palette_case("OS/2 2.x pal8 with 6 colours", 16, 8, false, 6, 9));
  {
    // No colour table at all: every index is past it.
    Case k = palette_case("pal8 without a table", 40, 8, false, 0, 4);
    c.push_back(std::move(k));
  }
  {
    // biClrUsed beyond what 8 bits index: the first 256 entries serve.
    const auto idx = indices(kW, kH, 256);
    auto pal = palette_of(300);
    Bmp b;
    b.width = kW, b.height = kH, b.bpp = 8, b.palette = pal;
    b.data = pack_rows(idx, kW, kH, 8, false);
    c.push_back({"pal8 with 300 colours", write_bmp(b),
                 make_image(kW, kH, ColorType::Rgb8,
                            [&](uint32_t x, uint32_t y) { return rgb_of(pal[idx[y * kW + x]]); })});
  }
  {
    // The pixels at an offset past the table (a gap), and an offset of 0 (pixels follow it).
    Case gap = palette_case("pal8 with a gap before the pixels", 40, 8, false, 40, 40);
    Bmp b;
    b.width = kW, b.height = kH, b.bpp = 8, b.palette = palette_of(40);
    b.data = pack_rows(indices(kW, kH, 40), kW, kH, 8, false);
    b.offset = 14 + 40 + 40 * 4 + 37;
    gap.file = write_bmp(b);
    Image copy = gap.expected.clone();
    c.push_back(std::move(gap));
    b.offset = 0;
    c.push_back({"pal8 with offset 0", write_bmp(b), std::move(copy)});
  }
  for (uint32_t header : {12u, 16u, 40u, 64u, 108u, 124u})
    for (bool top_down : {false, true})
      if (!(header == 12 && top_down))
        c.push_back(truecolour_case(
            "rgb24 header " + std::to_string(header) + (top_down ? " top-down" : ""), header,
            top_down));
  // 16 and 32 bits without bit fields: 5-5-5 and X8R8G8B8, no alpha (the spare bits are set).
  c.push_back(
      bitfield_case("rgb16 default 5-5-5", 40, 16, 0, {0x7C00, 0x3E0, 0x1F, 0}, false, false));
  c.push_back(bitfield_case("rgb32 default", 40, 32, 0, {0xFF0000, 0xFF00, 0xFF, 0}, false, false));
  c.push_back(bitfield_case("rgb32 default, V5 header", 124, 32, 0, {0xFF0000, 0xFF00, 0xFF, 0},
                            false, false, true));
  // Bit fields after a 40-byte header, inside 52, 56, 108 and 124-byte ones.
  struct Named {
    const char* name;
    uint16_t bpp;
    Fields f;
  };
  const Named layouts[] = {
      {"R5G6B5", 16, {0xF800, 0x7E0, 0x1F, 0}},
      {"X1R5G5B5", 16, {0x7C00, 0x3E0, 0x1F, 0}},
      {"A1R5G5B5", 16, {0x7C00, 0x3E0, 0x1F, 0x8000}},
      {"A4R4G4B4", 16, {0xF00, 0xF0, 0xF, 0xF000}},
      {"X4R4G4B4", 16, {0xF00, 0xF0, 0xF, 0}},
      {"X8R8G8B8", 32, {0xFF0000, 0xFF00, 0xFF, 0}},
      {"A8R8G8B8", 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
      {"A8B8G8R8", 32, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}},
      {"R8G8B8A8", 32, {0xFF000000, 0xFF0000, 0xFF00, 0xFF}},
      {"R11G11B10", 32, {0xFFE00000, 0x1FFC00, 0x3FF, 0}},
      {"A1R9G2B4", 16, {0x7FC0, 0x30, 0xF, 0x8000}},
      {"R6G17B5A4", 32, {0xFC000000, 0x3FFFE00, 0x1F0, 0xF}},
      {"A2R10G10B10", 32, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}},
      {"R2G3B1", 16, {0x30, 0xE, 0x1, 0}},
  };
  for (const Named& n : layouts)
    for (uint32_t header : {40u, 52u, 56u, 108u, 124u}) {
      const bool alpha = n.f.a != 0 && header >= 56;  // shorter headers hold no alpha mask
      Fields f = n.f;
      if (header < 56) f.a = 0;
      c.push_back(bitfield_case(std::string(n.name) + " header " + std::to_string(header), header,
                                n.bpp, 3, f, alpha, true, header == 108));
    }
  // BI_ALPHABITFIELDS: four masks after a 40-byte header.
  c.push_back(bitfield_case("A8R8G8B8 alpha bit fields", 40, 32, 6,
                            {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, true));
  c.push_back(
      bitfield_case("A4R4G4B4 alpha bit fields", 40, 16, 6, {0xF00, 0xF0, 0xF, 0xF000}, true));
  {
    // A colour table between the masks and the pixels of a 16-bit file: a hint only.
    Case k =
        bitfield_case("R5G6B5 with a colour table", 40, 16, 3, {0xF800, 0x7E0, 0x1F, 0}, false);
    Bmp b;
    b.width = kW, b.height = kH, b.bpp = 16, b.compression = 3;
    b.masks = {0xF800, 0x7E0, 0x1F};
    b.palette = palette_of(7);
    const size_t pixels_at = 14 + 52;
    b.data.assign(k.file.begin() + pixels_at, k.file.end());
    k.file = write_bmp(b);
    c.push_back(std::move(k));
  }
  // Run-length data: runs, literal runs (odd ones padded), early ends of line, moves, the end
  // marker; skipped pixels take entry 0.
  c.push_back(rle_case("RLE8", 8, 4, 3,
                       {3, 1, 0, 0,        // bottom row: 1 1 1, end of line
                        0, 3, 2, 3, 4, 0,  // literal 2 3 4, padded
                        0, 2, 0, 1,        // move down one row
                        1, 5, 0, 1},       // 5, end of picture
                       {0, 0, 0, 5, 2, 3, 4, 0, 1, 1, 1, 0}));
  c.push_back(rle_case("RLE8 top-down, ended early", 8, 3, 3, {2, 7, 0, 1},
                       {7, 7, 0, 0, 0, 0, 0, 0, 0}, true));
  c.push_back(rle_case("RLE8 without an end marker, a run past the width", 8, 3, 2,
                       {5, 9, 0, 0, 1, 4}, {4, 0, 0, 9, 9, 9}));
  c.push_back(rle_case("RLE8 moving right", 8, 4, 1, {1, 2, 0, 2, 2, 0, 1, 3, 0, 1}, {2, 0, 0, 3}));
  c.push_back(rle_case("RLE4", 4, 5, 2,
                       {5, 0x12, 0, 0,     // 1 2 1 2 1, end of line
                        0, 3, 0x34, 0x50,  // literal 3 4 5
                        0, 1},
                       {3, 4, 5, 0, 0, 1, 2, 1, 2, 1}));
  c.push_back(rle_case("RLE4 literal of 5, moves", 4, 6, 2,
                       {0, 5, 0xAB, 0xCD, 0xE0, 0,  // literal A B C D E, padded to 4 bytes
                        0, 2, 0, 1,                 // move down
                        2, 0xF1, 0, 1},
                       {0, 0, 0, 0, 0, 15, 10, 11, 12, 13, 14, 0}));
  return c;
}

TEST(Bmp, DecodesEveryVariantToItsPixels) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto size = bmp_codec.read_size(c.file);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->width, c.expected.width());
    EXPECT_EQ(size->height, c.expected.height());
    auto im = bmp_codec.decode(c.file, kDecodeBudget);
    ASSERT_TRUE(im) << im.error();
    ASSERT_EQ(im->type(), c.expected.type()) << color_type_name(im->type());
    ASSERT_EQ(im->width(), c.expected.width());
    ASSERT_EQ(im->height(), c.expected.height());
    for (uint32_t y = 0; y < im->height(); ++y)
      for (size_t i = 0; i < im->row_bytes(); ++i)
        ASSERT_EQ(int(im->row(y)[i]), int(c.expected.row(y)[i])) << "row " << y << " byte " << i;
    // Every decode fits a budget of exactly its pixels: nothing is held beside them.
    EXPECT_TRUE(bmp_codec.decode(c.file, c.expected.size_bytes()));
  }
}

TEST(Bmp, RefusesDamagedFilesNamingTheCause) {
  auto base = [] {
    Bmp b;
    b.width = 4, b.height = 2, b.bpp = 24, b.data = Bytes(24, 7);
    return b;
  };
  auto with = [&](auto change) {
    Bmp b = base();
    change(b);
    return write_bmp(b);
  };
  struct Bad {
    const char* name;
    Bytes file;
    const char* error;
    bool header_fails;  // the size read refuses it too
  };
  Bytes short_pixels = write_bmp(base());
  short_pixels.resize(short_pixels.size() - 13);
  Bytes offset_past = write_bmp(base());
  put32(offset_past, 10, 5000);
  Bytes header_cut = write_bmp(base());
  header_cut.resize(30);
  Bytes masks_cut = with([](Bmp& b) {
    b.bpp = 16, b.compression = 3, b.masks = {0xF800, 0x7E0, 0x1F};
  });
  masks_cut.resize(14 + 40 + 6);
  Bytes rle_cut = with([](Bmp& b) {
    b.bpp = 8, b.compression = 1, b.palette = palette_of(4), b.data = {0, 5, 1, 2};
  });
  // Run-length data that stops before the last row, without its end-of-picture marker: a few
  // bytes must not make a large picture allocated and filled.
  Bytes rle_short = with([](Bmp& b) {
    b.width = 3, b.height = 3, b.bpp = 8, b.compression = 1, b.palette = palette_of(4);
    b.data = {1, 2, 0, 0};
  });
  Bytes rle_large = with([](Bmp& b) {
    b.width = 4000, b.height = -4000, b.bpp = 4, b.compression = 2, b.palette = palette_of(16);
    b.data = {4, 0x12};
  });
  const Bad cases[] = {
      {"no signature", Bytes{'B', 'X', 0, 0}, "BMP header is invalid: no BMP signature", true},
      {"cut in the info header", header_cut, "BMP header is invalid: the header is truncated",
       true},
      {"unknown header size", with([](Bmp& b) { b.header = 80; }),
       "BMP header is invalid: unknown header size 80", true},
      {"zero width", with([](Bmp& b) { b.width = 0; }), "BMP header is invalid: bad size 0 x 2",
       true},
      {"negative width", with([](Bmp& b) { b.width = -4; }),
       "BMP header is invalid: bad size -4 x 2", true},
      {"height INT32_MIN", with([](Bmp& b) { b.height = INT32_MIN; }),
       "BMP header is invalid: bad size 4 x -2147483648", true},
      {"zero bits a pixel", with([](Bmp& b) { b.bpp = 0; }),
       "BMP header is invalid: bad bit depth 0", true},
      {"64 bits a pixel", with([](Bmp& b) { b.bpp = 64; }),
       "BMP files with 64 bits a pixel are not supported", true},
      {"embedded JPEG", with([](Bmp& b) { b.bpp = 0, b.compression = 4; }),
       "BMP files with embedded JPEG or PNG data are not supported", true},
      {"unknown compression", with([](Bmp& b) { b.compression = 9; }),
       "BMP header is invalid: unknown compression 9", true},
      {"RLE8 at 4 bits", with([](Bmp& b) { b.bpp = 4, b.compression = 1; }),
       "BMP header is invalid: RLE8 with 4 bits a pixel", true},
      {"bit fields at 24 bits", with([](Bmp& b) {
         b.compression = 3, b.masks = {1, 2, 4};
       }),
       "BMP header is invalid: bit fields with 24 bits a pixel", true},
      {"mask with a gap", with([](Bmp& b) {
         b.bpp = 16, b.compression = 3, b.masks = {0xF00F, 0xF0, 0xF00};
       }),
       "BMP header is invalid: a bit-field mask is not one run of bits", true},
      {"masks cut off", masks_cut, "BMP header is invalid: the bit-field masks are truncated",
       true},
      {"OS/2 Huffman", with([](Bmp& b) { b.header = 64, b.bpp = 1, b.compression = 3; }),
       "BMP files with Huffman-compressed pixels are not supported", true},
      {"pixels cut short", short_pixels, "BMP decoding failed: the file is truncated", false},
      {"offset past the end", offset_past, "BMP decoding failed: the file is truncated", false},
      {"a large picture in a few bytes",
       with([](Bmp& b) { b.width = 8000, b.height = -8000, b.data = {}; }),
       "BMP decoding failed: the file is truncated", false},
      {"run-length literal past the end", rle_cut,
       "BMP decoding failed: the run-length data is damaged", false},
      {"run-length data cut off before the last row", rle_short,
       "BMP decoding failed: the file is truncated", false},
      {"a large run-length picture in a few bytes", rle_large,
       "BMP decoding failed: the file is truncated", false},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    auto im = bmp_codec.decode(c.file, kDecodeBudget);
    ASSERT_FALSE(im);
    EXPECT_EQ(im.error(), c.error);
    auto size = bmp_codec.read_size(c.file);
    EXPECT_EQ(!size, c.header_fails);
    if (!size) {
      EXPECT_EQ(size.error(), c.error);
    }
  }
  // The last row may lack its padding.
  {
    Bmp b = base();
    b.width = 3, b.data = Bytes(2 * 12, 9);
    Bytes f = write_bmp(b);
    f.resize(f.size() - 3);
    EXPECT_TRUE(bmp_codec.decode(f, kDecodeBudget));
  }
}

TEST(Bmp, TheRunLengthSizeIsReadFromTheHeader) {
  // The folder listing shows the size of run-length files from the header alone.
  Bmp b;
  b.width = 300, b.height = 200, b.bpp = 4, b.compression = 2, b.palette = palette_of(16);
  b.data = {0, 1};
  auto size = read_image_size(write_bmp(b), "bmp");
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 300u);
  EXPECT_EQ(size->height, 200u);
}

// The same file with its rows stored top-down.
Bytes flipped(const Bytes& f) {
  const uint32_t offset = f[10] | f[11] << 8 | f[12] << 16 | uint32_t(f[13]) << 24;
  int32_t h;
  std::memcpy(&h, f.data() + 22, 4);
  const size_t stride = (f.size() - offset) / size_t(h);
  Bytes out(f.begin(), f.begin() + offset);
  put32(out, 22, uint32_t(-h));
  for (int32_t r = h - 1; r >= 0; --r)
    out.insert(out.end(), f.begin() + offset + r * stride, f.begin() + offset + (r + 1) * stride);
  return out;
}

// ImageMagick's reading of 16-bit files is no oracle (4-bit channels come back shifted, not
// scaled; a 1-bit alpha as 128), so those files hold a picture whose samples the bits store
// exactly, and the decode must give that picture back.
TEST(Bmp, DecodesImageMagickSixteenBitFilesToTheirPicture) {
  REQUIRE_TOOL("convert");
  struct Magick {
    const char* name;
    const char* subtype;
    ColorType type;
    int step;  // the samples are multiples of this
  };
  const Magick files[] = {
      {"rgb565.bmp", "RGB565", ColorType::Rgb8, 255},
      {"rgb555.bmp", "RGB555", ColorType::Rgb8, 255},
      {"argb1555.bmp", "ARGB1555", ColorType::Rgba8, 255},
      {"argb4444.bmp", "ARGB4444", ColorType::Rgba8, 17},
  };
  for (const Magick& m : files) {
    SCOPED_TRACE(m.name);
    Image picture = pattern(37, 23, m.type);
    for (size_t i = 0; i < picture.size_bytes(); ++i)
      picture.data()[i] = uint8_t((picture.data()[i] + m.step / 2) / m.step * m.step);
    auto src = scratch(std::string(m.name) + ".pam");
    write_file(src, to_pam(picture));
    auto path = scratch(m.name);
    ASSERT_TRUE(run(convert_cmd() + " '" + src.string() + "' -define bmp:subtype=" + m.subtype +
                    " '" + path.string() + "'"));
    const Bytes file = read_file(path);
    ASSERT_EQ(file[28], 16) << "ImageMagick did not write 16 bits a pixel";
    for (bool top_down : {false, true}) {
      SCOPED_TRACE(top_down ? "top-down" : "bottom-up");
      auto ours = bmp_codec.decode(top_down ? flipped(file) : file, kDecodeBudget);
      ASSERT_TRUE(ours) << ours.error();
      ASSERT_EQ(ours->type(), m.type) << color_type_name(ours->type());
      EXPECT_EQ(max_diff(picture, *ours), 0);
    }
  }
}

// ---- files written by ImageMagick, against ImageMagick's reading of the same file

Image magick_pixels(const fs::path& p, ColorType type) {
  auto out = scratch(p.filename().string() + ".magick.pam");
  EXPECT_TRUE(run(convert_cmd() + " '" + p.string() + "' -depth 8 pam:'" + out.string() + "'"));
  Image im = parse_pnm(read_file(out));
  if (im.type() == type) return im;
  auto c = convert(im, type);
  return c ? std::move(*c) : Image();
}

TEST(Bmp, DecodesImageMagickFilesAsImageMagickDoes) {
  REQUIRE_TOOL("convert");
  auto src = scratch("bmp_src.pam");
  write_file(src, to_pam(pattern(37, 23, ColorType::Rgba8)));
  struct Magick {
    const char* name;
    const char* args;
    const char* prefix;  // ImageMagick's BMP flavour
    ColorType type;
    uint32_t header;
  };
  const Magick files[] = {
      {"v5_argb8888.bmp", "", "", ColorType::Rgba8, 124},
      {"v3_rgb24.bmp", "-alpha off", "BMP3:", ColorType::Rgb8, 40},
      {"os2_rgb24.bmp", "-alpha off", "BMP2:", ColorType::Rgb8, 12},
      {"os2_pal4.bmp", "-alpha off -colors 16 -type palette", "BMP2:", ColorType::Rgb8, 12},
      {"os2_pal1.bmp", "-alpha off -monochrome", "BMP2:", ColorType::Rgb8, 12},
      {"v3_pal8.bmp", "-alpha off -colors 200 -type palette", "BMP3:", ColorType::Rgb8, 40},
      {"v3_pal4.bmp", "-alpha off -colors 12 -type palette", "BMP3:", ColorType::Rgb8, 40},
      {"v3_pal1.bmp", "-alpha off -monochrome", "BMP3:", ColorType::Rgb8, 40},
      {"v3_rle8.bmp", "-alpha off -colors 50 -type palette -compress RLE", "BMP3:", ColorType::Rgb8,
       40},
  };
  for (const Magick& m : files) {
    SCOPED_TRACE(m.name);
    auto path = scratch(m.name);
    ASSERT_TRUE(run(convert_cmd() + " '" + src.string() + "' " + m.args + " " + m.prefix + "'" +
                    path.string() + "'"));
    const Bytes file = read_file(path);
    ASSERT_EQ(file[14], m.header) << "ImageMagick wrote another header";
    const Image theirs = magick_pixels(path, m.type);
    for (bool top_down : {false, true}) {
      SCOPED_TRACE(top_down ? "top-down" : "bottom-up");
      const bool compressed = file[14] >= 40 && file[30] != 0 && file[30] != 3;
      if (top_down && (compressed || file[14] == 12)) continue;
      const Bytes f = top_down ? flipped(file) : file;
      auto size = bmp_codec.read_size(f);
      ASSERT_TRUE(size) << size.error();
      EXPECT_EQ(size->width, 37u);
      EXPECT_EQ(size->height, 23u);
      auto ours = bmp_codec.decode(f, kDecodeBudget);
      ASSERT_TRUE(ours) << ours.error();
      ASSERT_EQ(ours->type(), m.type) << color_type_name(ours->type());
      EXPECT_EQ(max_diff(theirs, *ours), 0);
    }
  }
}

}  // namespace
}  // namespace tessera::imaging
