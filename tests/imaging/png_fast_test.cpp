// The fast PNG encoder (the data URLs' PNGs): every integer type kept and read back exactly by
// ImageMagick and by our own decoder, at sizes where the row filter's edges matter.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>

#include "imaging/convert.h"
#include "imaging/io.h"
#include "test_support.h"

using namespace tessera::imaging;
using namespace tessera::imaging::testing;

namespace {

Image magick_decode(const fs::path& p, int depth) {
  auto out = scratch(p.filename().string() + ".magick.pam");
  EXPECT_TRUE(run(convert_cmd() + " '" + p.string() + "' -depth " + std::to_string(depth) +
                  " pam:'" + out.string() + "'"));
  return parse_pnm(read_file(out));
}

// Tools write grey for an all-grey colour file and the reverse.
Image as_type(Image img, ColorType type) {
  if (img.type() == type) return img;
  auto c = convert(img, type);
  return c ? std::move(*c) : Image();
}

constexpr ColorType kIntegerTypes[] = {ColorType::L8,    ColorType::La8,   ColorType::Rgb8,
                                       ColorType::Rgba8, ColorType::L16,   ColorType::La16,
                                       ColorType::Rgb16, ColorType::Rgba16};

TEST(PngFast, EveryIntegerTypeAndShapeReadsBackExactly) {
  REQUIRE_TOOL("convert");
  struct Shape {
    uint32_t w, h;
  };
  // One pixel, one row (no row above to subtract), one column, and a block of many rows.
  for (Shape s : {Shape{1, 1}, Shape{29, 1}, Shape{1, 17}, Shape{37, 23}}) {
    for (ColorType type : kIntegerTypes) {
      SCOPED_TRACE(std::string(color_type_name(type)) + " " + std::to_string(s.w) + "x" +
                   std::to_string(s.h));
      const Image src = pattern(s.w, s.h, type);
      auto png = encode_png_fast(src);
      ASSERT_TRUE(png.has_value()) << png.error();
      auto path = scratch("png_fast_" + std::to_string(int(type)) + "_" + std::to_string(s.w) +
                          "x" + std::to_string(s.h) + ".png");
      write_file(path, *png);
      const Image theirs = as_type(magick_decode(path, bytes_per_sample(type) * 8), type);
      ASSERT_EQ(theirs.width(), s.w);
      ASSERT_EQ(theirs.height(), s.h);
      EXPECT_EQ(max_diff(src, theirs), 0);
      // Our decoder gives the very type back: the file holds it, not a wider one.
      auto ours = decode_image(*png, std::nullopt);
      ASSERT_TRUE(ours.has_value()) << ours.error();
      ASSERT_EQ(ours->type(), type);
      EXPECT_EQ(max_diff(src, *ours), 0);
    }
  }
}

// A pattern with noise in every channel, so that the compressed pieces are of different sizes.
Image noisy(uint32_t w, uint32_t h, ColorType type) {
  Image img = pattern(w, h, type);
  add_noise(img, 99, 3);
  return img;
}

// The IDAT chunks' data joined: the zlib stream.
Bytes idat_stream(const Bytes& png) {
  Bytes out;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t len = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 |
                         uint32_t(png[at + 2]) << 8 | png[at + 3];
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0)
      out.insert(out.end(), png.begin() + long(at) + 8, png.begin() + long(at) + 8 + len);
    at += 12 + size_t(len);
  }
  return out;
}

TEST(PngFast, LargeImagesInPiecesOnThePoolReadBackExactly) {
  REQUIRE_TOOL("convert");
  struct Shape {
    ColorType type;
    uint32_t w, h;
  };
  // Above a megabyte of filtered rows; pieces of many rows with a shorter last one, and rows
  // longer than a piece (one row per piece), read back by libspng (which checks every CRC and the
  // stream's Adler-32 sum) and by ImageMagick.
  const Shape shapes[] = {
      {ColorType::L8, 1031, 1100},  {ColorType::La8, 700, 811},    {ColorType::Rgb8, 640, 601},
      {ColorType::Rgba8, 513, 555}, {ColorType::L16, 700, 800},    {ColorType::La16, 400, 701},
      {ColorType::Rgb16, 333, 600}, {ColorType::Rgba16, 40000, 5},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::string(color_type_name(s.type)) + " " + std::to_string(s.w) + "x" +
                 std::to_string(s.h));
    const Image src = noisy(s.w, s.h, s.type);
    auto png = encode_png_fast(src, Threads::Pool);
    ASSERT_TRUE(png.has_value()) << png.error();
    // One zlib stream, its checksum included.
    const Bytes stream = idat_stream(*png);
    Bytes raw((src.row_bytes() + 1) * src.height());
    uLongf raw_len = uLongf(raw.size());
    ASSERT_EQ(uncompress(raw.data(), &raw_len, stream.data(), uLong(stream.size())), Z_OK);
    EXPECT_EQ(raw_len, raw.size());

    auto ours = decode_image(*png, std::nullopt);
    ASSERT_TRUE(ours.has_value()) << ours.error();
    ASSERT_EQ(ours->type(), s.type);
    EXPECT_EQ(max_diff(src, *ours), 0);
    if (s.w > 16000) continue;  // beyond ImageMagick's default width limit
    auto path = scratch("png_pieces_" + std::to_string(int(s.type)) + ".png");
    write_file(path, *png);
    const Image theirs = as_type(magick_decode(path, bytes_per_sample(s.type) * 8), s.type);
    ASSERT_EQ(theirs.width(), s.w);
    ASSERT_EQ(theirs.height(), s.h);
    EXPECT_EQ(max_diff(src, theirs), 0);
  }
}

TEST(PngFast, APhotographComesOutAboutAsSmallAsTheFileWritersPng) {
  REQUIRE_TOOL("convert");
  // A photograph-like picture large enough to go into pieces on the pool, as the data URLs'
  // PNGs do. Rows left unfiltered, or pieces compressed poorly, make the data URL of a preview
  // twice as long or more; the filtered rows at zlib level 1 stay near what libspng's defaults
  // (level 6, a filter chosen per row) write.
  auto ppm = scratch("png_fast_photo.ppm");
  ASSERT_TRUE(run(convert_cmd() + " -seed 3 -size 1200x900 plasma:fractal -blur 0x1 -depth 8 '" +
                  ppm.string() + "'"));
  const Image src = parse_pnm(read_file(ppm));
  ASSERT_EQ(src.type(), ColorType::Rgb8);
  auto file = encode_png(src);
  ASSERT_TRUE(file.has_value()) << file.error();
  for (Threads threads : {Threads::Pool, Threads::One}) {
    size_t size = 0;
    auto done = encode_png_fast_to(
        src, [&](std::span<const uint8_t> png) { size = png.size(); }, threads);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_LT(double(size), 1.25 * double(file->size())) << (threads == Threads::Pool);
  }
}

TEST(PngFast, RefusesWhatPngCannotHoldWithTheEncodersTexts) {
  for (const Image& img : {pattern(4, 4, ColorType::Rgb32F), pattern(4, 4, ColorType::Rgba32F),
                           Image(0, 5, ColorType::Rgb8), Image(5, 0, ColorType::L16)}) {
    auto fast = encode_png_fast(img);
    auto plain = encode_png(img);
    ASSERT_FALSE(fast.has_value());
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(fast.error(), plain.error());
  }
}

}  // namespace
