// PNG decoding by rectangle: for every colour type, depth, palette, transparent colour and
// interlacing, each rectangle's pixels equal the whole decode cut to the rectangle; the decode
// stops after the rectangle's last row; and every chunk's checksum is checked alike.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "imaging/io.h"
#include "test_support.h"

using namespace tessera::imaging;
using namespace tessera::imaging::testing;

namespace {

constexpr uint32_t W = 67, H = 45;

// The test pattern with noise in every sample (so that the encoders pick every row filter) and
// every fifth pixel black (the transparent colour of the tRNS files).
Image noisy(uint32_t w, uint32_t h, ColorType type) {
  Image img = pattern(w, h, type);
  add_noise(img, 5, 4);
  const size_t bpp = size_t(bytes_per_pixel(type));
  for (size_t i = 0; i < size_t(w) * h; i += 5) std::memset(img.data() + i * bpp, 0, bpp);
  return img;
}

struct Fixture {
  const char* name;
  ColorType source;  // the pattern handed to the tool
  std::string tool;  // {in} and {out} stand for the paths
  uint8_t depth, colour_type, interlace;
};

// Written by ImageMagick and netpbm; the header bytes are checked, so that a tool that picks
// another type than asked for shows.
const Fixture kFixtures[] = {
    {"grey1", ColorType::L8,
     "convert {in} -threshold 50% -define png:color-type=0 "
     "-define png:bit-depth=1 {out}",
     1, 0, 0},
    {"grey4", ColorType::L8, "convert {in} -define png:color-type=0 -define png:bit-depth=4 {out}",
     4, 0, 0},
    {"grey8", ColorType::L8, "convert {in} -define png:color-type=0 -define png:bit-depth=8 {out}",
     8, 0, 0},
    {"grey16", ColorType::L16,
     "convert {in} -define png:color-type=0 -define png:bit-depth=16 {out}", 16, 0, 0},
    {"grey_alpha8", ColorType::La8,
     "convert {in} -define png:color-type=4 -define png:bit-depth=8 {out}", 8, 4, 0},
    {"grey_alpha16", ColorType::La16,
     "convert {in} -define png:color-type=4 -define png:bit-depth=16 {out}", 16, 4, 0},
    {"rgb8", ColorType::Rgb8, "convert {in} -define png:color-type=2 -define png:bit-depth=8 {out}",
     8, 2, 0},
    {"rgb16", ColorType::Rgb16,
     "convert {in} -define png:color-type=2 -define png:bit-depth=16 {out}", 16, 2, 0},
    {"rgba8", ColorType::Rgba8,
     "convert {in} -define png:color-type=6 -define png:bit-depth=8 {out}", 8, 6, 0},
    {"rgba16", ColorType::Rgba16,
     "convert {in} -define png:color-type=6 -define png:bit-depth=16 {out}", 16, 6, 0},
    {"palette4", ColorType::Rgb8, "convert {in} -colors 16 -define png:bit-depth=4 PNG8:{out}", 4,
     3, 0},
    {"palette8", ColorType::Rgb8, "convert {in} PNG8:{out}", 8, 3, 0},
    {"palette_trns", ColorType::Rgba8, "convert {in} -channel A -threshold 50% +channel PNG8:{out}",
     8, 3, 0},
    {"grey8_trns", ColorType::L8, "pamtopng -transparent=black {in} > {out}", 8, 0, 0},
    {"grey16_trns", ColorType::L16, "pamtopng -transparent=black {in} > {out}", 16, 0, 0},
    {"rgb8_trns", ColorType::Rgb8, "pamtopng -transparent=black {in} > {out}", 8, 2, 0},
    {"rgb16_trns", ColorType::Rgb16, "pamtopng -transparent=black {in} > {out}", 16, 2, 0},
    {"rgb8_interlaced", ColorType::Rgb8,
     "convert {in} -interlace PNG "
     "-define png:color-type=2 {out}",
     8, 2, 1},
    {"rgba16_interlaced", ColorType::Rgba16,
     "convert {in} -interlace PNG "
     "-define png:color-type=6 {out}",
     16, 6, 1},
    {"palette_interlaced", ColorType::Rgb8, "convert {in} -interlace PNG PNG8:{out}", 8, 3, 1},
};

// `s` with every `from` replaced by `to`.
std::string replace_all(const std::string& s, const std::string& from, const std::string& to) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size())
    out.append(s, at, hit - at).append(to);
  return out.append(s, at, std::string::npos);
}

Bytes make_png(const Fixture& f) {
  auto in = scratch(std::string("png_region_") + f.name + ".pam");
  auto out = scratch(std::string("png_region_") + f.name + ".png");
  write_file(in, to_pam(noisy(W, H, f.source)));
  std::string cmd = f.tool;
  if (cmd.rfind("convert", 0) == 0) cmd = convert_cmd() + cmd.substr(7);
  auto quoted = [](const fs::path& path) {
    std::string q(1, '\'');
    q += path.string();
    q += '\'';
    return q;
  };
  cmd = replace_all(replace_all(cmd, "{in}", quoted(in)), "{out}", quoted(out));
  EXPECT_TRUE(run(cmd)) << cmd;
  Bytes file = read_file(out);
  EXPECT_GT(file.size(), 33u);
  if (file.size() > 28) {
    EXPECT_EQ(file[24], f.depth) << "bit depth";
    EXPECT_EQ(file[25], f.colour_type) << "colour type";
    EXPECT_EQ(file[28], f.interlace) << "interlace method";
  }
  return file;
}

struct Rectangle {
  int64_t x1, y1, x2, y2;
};

const Rectangle kRects[] = {
    {0, 0, 20, 10},           // top left
    {10, 15, 50, 30},         // middle
    {30, 40, W, H},           // down to the last row and column
    {0, 0, W, 1},             // the first row
    {0, H - 1, W, H},         // the last row
    {3, 22, 40, 23},          // one row, part of it
    {33, 0, 34, H},           // one column, every row
    {W - 1, 7, W, 20},        // the last column
    {0, 10, W, 30},           // the full width
    {5, 5, 6, 6},             // one pixel
    {-5, -7, 20, 30},         // beyond the top left
    {40, 30, W + 9, H + 4},   // beyond the bottom right
    {-100, 20, W + 100, 21},  // wider than the image
};

}  // namespace

TEST(PngRegion, EveryRectangleOfEveryKindOfFileMatchesTheWholeDecode) {
  REQUIRE_TOOL("convert");
  REQUIRE_TOOL("pamtopng");
  ASSERT_NE(codec_for(Format::Png).decode_rect, nullptr);
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    const Bytes file = make_png(f);
    auto whole = decode_image(file, "png");
    ASSERT_TRUE(whole) << whole.error();
    for (const Rectangle& r : kRects)
      expect_part_matches(*whole, file, "png", r.x1, r.y1, r.x2, r.y2);
  }
}

TEST(PngRegion, DecodingStopsAfterTheRectanglesLastRow) {
  // A file cut short in its image data: the whole decode fails, a rectangle in the rows above
  // the cut decodes exactly, and one that reaches below the cut fails with a PNG text.
  const Image src = noisy(400, 300, ColorType::Rgb8);
  const Bytes intact = *encode_png(src);
  const Bytes cut(intact.begin(), intact.begin() + long(intact.size() * 3 / 5));
  auto whole = decode_image(cut, "png");
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().rfind("PNG ", 0), 0u) << whole.error();
  for (const Rectangle& r : {Rectangle{0, 0, 400, 100}, Rectangle{50, 60, 250, 120}}) {
    auto part = decode_image_part(cut, "png", r.x1, r.y1, r.x2, r.y2);
    ASSERT_TRUE(part) << part.error();
    expect_same_pixels(src, part->image, part->x, part->y);
  }
  auto below = decode_image_part(cut, "png", 10, 100, 20, 280);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().rfind("PNG ", 0), 0u) << below.error();
  // The budget is still the whole image's: a rectangle of a file refused whole is refused.
  const uint64_t pixels = 400 * 300 * 3;
  EXPECT_TRUE(decode_image_part(cut, "png", 0, 0, 400, 100, pixels));
  auto over = decode_image_part(cut, "png", 0, 0, 400, 100, pixels - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Memory limit exceeded");
}

namespace {

uint32_t crc_of(const Bytes& b, size_t from, size_t n) {
  return uint32_t(crc32(0, b.data() + from, uInt(n)));
}

void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

void chunk(Bytes& file, const char* type, const Bytes& data) {
  put32(file, uint32_t(data.size()));
  const size_t at = file.size();
  file.insert(file.end(), type, type + 4);
  file.insert(file.end(), data.begin(), data.end());
  put32(file, crc_of(file, at, 4 + data.size()));
}

// A 48 x 40 RGB file stored without compression, so that its image data lies in the file row by
// row: eight IDAT chunks of about five rows each, a tEXt chunk before and one after them.
struct Built {
  Image pixels;
  Bytes file;
  std::vector<size_t> chunk_at;  // the offset of every chunk, in file order
};

constexpr uint32_t kCw = 48, kCh = 40;

Built build_png() {
  Built b;
  b.pixels = noisy(kCw, kCh, ColorType::Rgb8);
  Bytes raw;
  for (uint32_t y = 0; y < kCh; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), b.pixels.row(y), b.pixels.row(y) + b.pixels.row_bytes());
  }
  Bytes z(compressBound(uLong(raw.size())));
  uLongf zlen = uLongf(z.size());
  EXPECT_EQ(compress2(z.data(), &zlen, raw.data(), uLong(raw.size()), 0), Z_OK);
  z.resize(zlen);

  Bytes& f = b.file;
  f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto add = [&](const char* type, const Bytes& data) {
    b.chunk_at.push_back(f.size());
    chunk(f, type, data);
  };
  Bytes ihdr;
  put32(ihdr, kCw);
  put32(ihdr, kCh);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  add("IHDR", ihdr);
  add("tEXt", Bytes{'a', 0, 'b'});
  const size_t piece = (z.size() + 7) / 8;
  for (size_t at = 0; at < z.size(); at += piece)
    add("IDAT", Bytes(z.begin() + long(at), z.begin() + long(std::min(z.size(), at + piece))));
  add("tEXt", Bytes{'c', 0, 'd'});
  add("IEND", Bytes{});
  return b;
}

// The file with one bit of the CRC of chunk `index` flipped.
Bytes with_bad_crc(const Built& b, size_t index) {
  Bytes f = b.file;
  const size_t at = b.chunk_at[index];
  const uint32_t len =
      uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
  f[at + 8 + len + 3] ^= 1;
  return f;
}

}  // namespace

TEST(PngChecksums, EveryChunksChecksumIsCheckedAlike) {
  const Built b = build_png();
  ASSERT_EQ(b.chunk_at.size(), 12u);  // IHDR, tEXt, 8 IDAT, tEXt, IEND
  auto good = decode_image(b.file, "png");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(max_diff(*good, b.pixels), 0);

  const std::string damaged = "PNG file is damaged: invalid chunk checksum";
  struct Case {
    const char* what;
    size_t index;
    std::string error;
  };
  const Case cases[] = {
      {"IHDR", 0, "PNG header is invalid: invalid chunk checksum"},  // as the header read
      {"tEXt before the image data", 1, damaged},
      {"first IDAT", 2, damaged},
      {"an IDAT in the middle", 5, damaged},
      {"last IDAT", 9, damaged},
      {"tEXt after the image data", 10, damaged},
      {"IEND", 11, damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto img = decode_image(with_bad_crc(b, c.index), "png");
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error(), c.error);
  }
  // The header read alone gives no size from a damaged header.
  auto size = read_image_size(with_bad_crc(b, 0), "png");
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error(), "PNG header is invalid: invalid chunk checksum");

  // Without IEND the file still decodes; a last chunk cut short does not.
  const Bytes no_end(b.file.begin(), b.file.begin() + long(b.chunk_at[11]));
  auto open_end = decode_image(no_end, "png");
  ASSERT_TRUE(open_end) << open_end.error();
  EXPECT_EQ(max_diff(*open_end, b.pixels), 0);
  auto cut = decode_image(Bytes(no_end.begin(), no_end.end() - 2), "png");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "PNG file is damaged: a chunk runs past the end of the file");

  // The zlib stream's own checksum is still checked: a wrong Adler-32 inside chunks whose CRCs
  // are right is refused.
  Bytes adler = b.file;
  const size_t last_idat = b.chunk_at[9];
  const uint32_t len = uint32_t(adler[last_idat + 2]) << 8 | adler[last_idat + 3];
  adler[last_idat + 8 + len - 1] ^= 1;
  const uint32_t crc = crc_of(adler, last_idat + 4, 4 + len);
  for (int k = 0; k < 4; ++k) adler[last_idat + 8 + len + k] = uint8_t(crc >> (24 - 8 * k));
  auto bad_stream = decode_image(adler, "png");
  ASSERT_FALSE(bad_stream);
  EXPECT_EQ(bad_stream.error().rfind("PNG file is damaged: ", 0), 0u) << bad_stream.error();
}

TEST(PngChecksums, ARectangleChecksTheChunksItReads) {
  const Built b = build_png();
  // Rows 0 to 5 lie in the first two IDAT chunks: every chunk before them is checked as it is
  // read; the chunks after them are never read, so their checksums are not either.
  for (size_t index : {size_t(0), size_t(1), size_t(2)}) {
    SCOPED_TRACE(index);
    auto part = decode_image_part(with_bad_crc(b, index), "png", 4, 0, 30, 6);
    ASSERT_FALSE(part);
    EXPECT_NE(part.error().find("invalid chunk checksum"), std::string::npos) << part.error();
  }
  for (size_t index : {size_t(5), size_t(9), size_t(10), size_t(11)}) {
    SCOPED_TRACE(index);
    const Bytes file = with_bad_crc(b, index);
    EXPECT_FALSE(decode_image(file, "png"));
    auto part = decode_image_part(file, "png", 4, 0, 30, 6);
    ASSERT_TRUE(part) << part.error();
    expect_same_pixels(b.pixels, part->image, part->x, part->y);
  }
}
