/*
 * Tests the OpenEXR codec. It reads files written by ImageMagick and writes float and integer
 * images, then reads them back. It converts between associated alpha in the file and straight
 * alpha in memory, and reads layouts made through OpenEXR's own writers, luminance-chroma and
 * tiled files. Truncated, oversized and tile-inflated files must be refused. Comparisons against
 * ImageMagick allow kHalf for half-float storage, and the codec's own round trips allow 0.01 or
 * demand exact bytes. The oversize cases find a header attribute by its name and overwrite its
 * value in place.
 */
#include "imaging/codecs/codec.h"

#include <ImfHeader.h>
#include <ImfRgbaFile.h>
#include <ImfTiledRgbaFile.h>
#include <gtest/gtest.h>

#include "codec_fixtures.h"

namespace tessera::imaging {
namespace {
using namespace codec_testing;

// ImageMagick stores half floats: about 11 bits of precision.
constexpr double kHalf = 20.0;

TEST(Exr, ReadsImageMagickFiles) {
  TESSERA_NEED_TOOL(convert_tool());
  TempDir dir;
  Image src = pattern(37, 23, ColorType::Rgb16);
  write_bytes(dir / "src.pam", to_pam(src));
  ASSERT_EQ(run(convert_tool() + " " + (dir / "src.pam") + " " + (dir / "a.exr")), 0);
  auto file = read_bytes(dir / "a.exr");
  auto size = exr_codec.read_size(file);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 37u);
  EXPECT_EQ(size->height, 23u);
  auto im = exr_codec.decode(file, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->type(), ColorType::Rgb32F);
  EXPECT_LE(max_diff(src, *im), kHalf);
}

// Alpha is all or nothing here, so the associated/straight question does not arise.
TEST(Exr, ReadsAlphaFromImageMagickFiles) {
  TESSERA_NEED_TOOL(convert_tool());
  TempDir dir;
  Image src = pattern(37, 23, ColorType::Rgba16);
  uint16_t* p = reinterpret_cast<uint16_t*>(src.data());
  // Alpha at or above half scale becomes opaque and the rest transparent.
  for (size_t i = 0; i < size_t(37) * 23; ++i) p[4 * i + 3] = p[4 * i + 3] < 32768 ? 0 : 65535;
  write_bytes(dir / "src.pam", to_pam(src));
  ASSERT_EQ(run(convert_tool() + " " + (dir / "src.pam") + " " + (dir / "a.exr")), 0);
  auto im = exr_codec.decode(read_bytes(dir / "a.exr"), kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->type(), ColorType::Rgba32F);
  EXPECT_LE(max_diff(src, *im, true), kHalf);
}

// The file holds associated colours: ImageMagick, which takes them as they are, sees the
// colours multiplied by alpha; our own reader gives the straight colours back.
TEST(Exr, WritesAssociatedAlphaAndReadsItBackStraight) {
  Image src = pattern(37, 23, ColorType::Rgba32F);
  auto file = exr_codec.encode(src);
  ASSERT_TRUE(file) << file.error();
  auto ours = exr_codec.decode(*file, kDecodeBudget);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(ours->type(), ColorType::Rgba32F);
  // Straight colours are multiplied by alpha on writing and divided on reading, and must come back
  // within 0.01.
  EXPECT_LE(max_diff(src, *ours, true), 0.01);
  TESSERA_NEED_TOOL(convert_tool());
  Image premultiplied = src.clone();
  float* p = reinterpret_cast<float*>(premultiplied.data());
  // Builds what ImageMagick should report: each colour multiplied by its alpha.
  for (size_t i = 0; i < size_t(37) * 23; ++i)
    for (int c = 0; c < 3; ++c) p[4 * i + c] *= p[4 * i + 3];
  TempDir dir;
  Image theirs = tool_decode(dir, *file, "a.exr", convert_tool() + " {in} -depth 16 pam:{out}");
  EXPECT_LE(max_diff(premultiplied, theirs), kHalf);
}

TEST(Exr, FloatValuesAboveOneSurvive) {
  Image src = pattern(5, 3, ColorType::Rgb32F);
  // The first pixel gets values above 1. Exact byte equality shows Rgb32F is stored without loss
  // or clamping.
  const float values[3] = {4.0f, 1000.5f, 0.0f};
  std::memcpy(src.data(), values, sizeof values);
  auto file = exr_codec.encode(src);
  ASSERT_TRUE(file) << file.error();
  auto back = exr_codec.decode(*file, kDecodeBudget);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(0, std::memcmp(back->data(), src.data(), src.size_bytes()));
}

TEST(Exr, IntegerTypesAreWrittenAsFloat) {
  TESSERA_NEED_TOOL(convert_tool());
  TempDir dir;
  struct Case {
    ColorType in, out;
  };
  // Integer inputs come back as float, with grey widened to three channels: L8 becomes Rgb32F and
  // La16 becomes Rgba32F.
  for (Case c :
       {Case{ColorType::L8, ColorType::Rgb32F}, Case{ColorType::La16, ColorType::Rgba32F},
        Case{ColorType::Rgb8, ColorType::Rgb32F}, Case{ColorType::Rgba16, ColorType::Rgba32F}}) {
    SCOPED_TRACE(color_type_name(c.in));
    Image src = pattern(37, 23, c.in);
    auto file = exr_codec.encode(src);
    ASSERT_TRUE(file) << file.error();
    auto back = exr_codec.decode(*file, kDecodeBudget);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->type(), c.out);
    EXPECT_LE(max_diff(src, *back, true), 0.01);
    // Only types without alpha are compared with ImageMagick, which would see associated colours
    // rather than the straight source.
    if (!has_alpha(c.in)) {
      Image theirs = tool_decode(dir, *file, "a.exr", convert_tool() + " {in} -depth 16 pam:{out}");
      EXPECT_LE(max_diff(src, theirs), kHalf);
    }
  }
}

// Luminance and subsampled chroma, written through the library's own YC path.
TEST(Exr, ReadsLuminanceChromaFilesAsRgb) {
  TempDir dir;
  const int w = 12, h = 8;
  std::vector<Imf::Rgba> px(w * h, Imf::Rgba(0.25f, 0.5f, 0.75f, 1.0f));
  {
    // WRITE_YC makes the library store luminance and subsampled chroma channels; finding "RY" in
    // the bytes confirms that layout was written.
    Imf::RgbaOutputFile out((dir / "yc.exr").c_str(), Imf::Header(w, h), Imf::WRITE_YC);
    out.setFrameBuffer(px.data(), 1, w);
    out.writePixels(h);
  }
  auto file = read_bytes(dir / "yc.exr");
  const std::string ry("RY");
  ASSERT_NE(std::search(file.begin(), file.end(), ry.begin(), ry.end()), file.end());
  auto im = exr_codec.decode(file, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  ASSERT_EQ(im->type(), ColorType::Rgb32F);
  const float* p = reinterpret_cast<const float*>(im->data());
  // The colour is constant, so subsampled chroma must rebuild every pixel to within 0.01.
  for (int i = 0; i < w * h; ++i) {
    EXPECT_NEAR(p[3 * i], 0.25f, 0.01f);
    EXPECT_NEAR(p[3 * i + 1], 0.5f, 0.01f);
    EXPECT_NEAR(p[3 * i + 2], 0.75f, 0.01f);
  }
}

TEST(Exr, DamagedAndHugeFilesFail) {
  auto good = exr_codec.encode(pattern(37, 23, ColorType::Rgb8));
  ASSERT_TRUE(good);
  // Widen the data window to 100000 x 100000 in place.
  std::vector<uint8_t> huge = *good;
  const std::string key = "dataWindow";
  auto at = std::search(huge.begin(), huge.end(), key.begin(), key.end());
  ASSERT_NE(at, huge.end());
  // Skips the name and its NUL, "box2i" with its NUL (6 bytes) and the 4-byte size. The box holds
  // inclusive xMin, yMin, xMax and yMax, so a maximum of 99999 means 100000 pixels.
  const size_t box = size_t(at - huge.begin()) + key.size() + 1 + 6 + 4;  // name, "box2i", size
  const int32_t window[4] = {0, 0, 99999, 99999};
  std::memcpy(huge.data() + box, window, sizeof window);
  auto size = exr_codec.read_size(huge);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 100000u);
  // The size still reads, but decoding is refused against the budget.
  auto r = exr_codec.decode(huge, kDecodeBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Memory limit exceeded");

  // Cuts after 4 bytes, after 40, and 10 bytes short of the end; each must fail with an error
  // naming OpenEXR.
  for (size_t cut : {size_t(4), size_t(40), good->size() - 10}) {
    std::vector<uint8_t> part(good->begin(), good->begin() + cut);
    auto bad = exr_codec.decode(part, kDecodeBudget);
    ASSERT_FALSE(bad) << cut;
    EXPECT_NE(bad.error().find("OpenEXR"), std::string::npos) << bad.error();
  }
  std::vector<uint8_t> garbage = {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0, 'x', 0, 'y', 0, 0xFF, 0xFF};
  EXPECT_FALSE(exr_codec.read_size(garbage));
  EXPECT_FALSE(exr_codec.decode(garbage, kDecodeBudget));
}

// The library reads a tiled file through buffers of whole tiles (and, line by line, of whole
// rows of tiles): a header whose tiles are far larger than the image is refused from the header
// instead of letting it size those buffers.
TEST(Exr, TilesFarLargerThanTheImageAreRefused) {
  TempDir dir;
  const int w = 64, h = 48;
  std::vector<Imf::Rgba> px(w * h, Imf::Rgba(0.5f, 0.25f, 1.0f, 1.0f));
  {
    // 64 x 48 with 32 x 32 tiles at one level gives 2 x 2 tiles, and the bottom row of tiles is
    // only half filled.
    Imf::TiledRgbaOutputFile out((dir / "tiled.exr").c_str(), w, h, 32, 32, Imf::ONE_LEVEL);
    out.setFrameBuffer(px.data(), 1, w);
    out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
  }
  auto file = read_bytes(dir / "tiled.exr");
  auto im = exr_codec.decode(file, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->width(), uint32_t(w));
  // Index 1 is the first pixel's green, written as 0.25.
  EXPECT_NEAR(reinterpret_cast<const float*>(im->data())[1], 0.25f, 1e-3f);

  // The same file claiming tiles of 8192 x 8192 pixels.
  const std::string key = "tiles";
  auto at = std::search(file.begin(), file.end(), key.begin(), key.end());
  ASSERT_NE(at, file.end());
  // Skips "tiles" and its NUL, "tiledesc" with its NUL (9 bytes) and the 4-byte size; the first
  // two 32-bit values are the tile width and height.
  const size_t desc = size_t(at - file.begin()) + key.size() + 1 + 9 + 4;  // "tiledesc", size
  const uint32_t tiles[2] = {8192, 8192};
  std::memcpy(file.data() + desc, tiles, sizeof tiles);
  // With 8192 x 8192 tiles over a 64 x 48 image, decoding is refused from the header with the
  // budget error.
  auto r = exr_codec.decode(file, kDecodeBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Memory limit exceeded");
}

}  // namespace
}  // namespace tessera::imaging
