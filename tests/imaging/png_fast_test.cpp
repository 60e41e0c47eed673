// The fast PNG encoder (the data URLs' PNGs): every integer type kept and read back exactly by
// ImageMagick and by our own decoder, at sizes where the row filter's edges matter.
#include <gtest/gtest.h>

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

TEST(PngFast, CompressesSmoothContent) {
  // A smooth ramp filtered row by row is nearly all zeros: far below the raw size.
  const Image src = pattern(256, 256, ColorType::Rgb8);
  auto png = encode_png_fast(src);
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_LT(png->size(), src.size_bytes() / 4);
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
