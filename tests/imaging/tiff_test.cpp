#include "imaging/codecs/codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "codec_fixtures.h"

namespace tessera::imaging {
namespace {
using namespace codec_testing;

const char* im_type(ColorType t) {
  switch (channels(t)) {
    case 1:
      return "-type Grayscale";
    case 2:
      return "-type GrayscaleAlpha";
    case 3:
      return "-type TrueColor";
    default:
      return "-type TrueColorAlpha";
  }
}

struct Fixture {
  const char* name;
  ColorType source;
  const char* options;  // beyond type and depth
  ColorType decoded;
  double tolerance;  // in 1/65535
};

class TiffFixtures : public ::testing::TestWithParam<Fixture> {};

// ImageMagick writes the fixture from our test picture; we must read the picture back.
TEST_P(TiffFixtures, ReadImageMagickFiles) {
  TESSERA_NEED_TOOL(convert_tool());
  const Fixture& f = GetParam();
  TempDir dir;
  Image src = pattern(37, 23, f.source,
                      f.decoded == ColorType::Rgba8 && f.source == ColorType::Rgb8 ? 4 : 0);
  write_bytes(dir / "src.pam", to_pam(src));
  const std::string depth = bytes_per_sample(f.source) == 1 ? " -depth 8 " : " -depth 16 ";
  ASSERT_EQ(run(convert_tool() + " " + (dir / "src.pam") + " " + im_type(f.source) + depth +
                f.options + " " + (dir / "a.tif")),
            0);
  auto file = read_bytes(dir / "a.tif");
  auto size = tiff_codec.read_size(file);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 37u);
  EXPECT_EQ(size->height, 23u);
  auto im = tiff_codec.decode(file, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->type(), f.decoded);
  EXPECT_LE(max_diff(src, *im), f.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Tiff, TiffFixtures,
    ::testing::Values(Fixture{"G8", ColorType::L8, "", ColorType::L8, 0},
                      Fixture{"GA8", ColorType::La8, "", ColorType::La8, 0},
                      Fixture{"RGB8", ColorType::Rgb8, "", ColorType::Rgb8, 0},
                      Fixture{"RGBA8", ColorType::Rgba8, "", ColorType::Rgba8, 0},
                      Fixture{"G16", ColorType::L16, "", ColorType::L16, 0},
                      Fixture{"GA16", ColorType::La16, "", ColorType::La16, 0},
                      Fixture{"RGB16", ColorType::Rgb16, "", ColorType::Rgb16, 0},
                      Fixture{"RGBA16", ColorType::Rgba16, "", ColorType::Rgba16, 0},
                      Fixture{"RGB16_LZW", ColorType::Rgb16, "-compress lzw", ColorType::Rgb16, 0},
                      Fixture{"RGBA8_ZIP", ColorType::Rgba8, "-compress zip", ColorType::Rgba8, 0},
                      Fixture{"RGBA16_TILED", ColorType::Rgba16, "-define tiff:tile-geometry=16x16",
                              ColorType::Rgba16, 0},
                      Fixture{"RGB8_PLANAR", ColorType::Rgb8, "-interlace plane", ColorType::Rgb8,
                              0},
                      Fixture{"RGBF", ColorType::Rgb16,
                              "-define quantum:format=floating-point -depth 32 -compress zip",
                              ColorType::Rgb32F, 0.5},
                      Fixture{"RGBAF", ColorType::Rgba16,
                              "-define quantum:format=floating-point -depth 32 -compress zip",
                              ColorType::Rgba32F, 0.5},
                      Fixture{"PALETTE", ColorType::Rgb8, "-type Palette", ColorType::Rgba8, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tiff, BilevelReadsAsBlackAndWhite) {
  TESSERA_NEED_TOOL(convert_tool());
  TempDir dir;
  ASSERT_EQ(run(convert_tool() +
                " -size 8x2 xc:white -fill black -draw \"point 1,0\" -type Bilevel -depth 1 " +
                (dir / "b.tif")),
            0);
  auto im = tiff_codec.decode(read_bytes(dir / "b.tif"), kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  ASSERT_EQ(im->type(), ColorType::Rgba8);
  EXPECT_EQ(im->row(0)[0], 255);
  EXPECT_EQ(im->row(0)[4], 0);
  EXPECT_EQ(im->row(0)[7], 255);
}

// CMYK (no profile) has no colour type of its own and comes out as 8-bit RGBA; JPEG-compressed
// RGB keeps its type. Both as ImageMagick sees them.
TEST(Tiff, CmykAndJpegCompressedFilesRead) {
  TESSERA_NEED_TOOL(convert_tool());
  struct Case {
    const char* options;
    ColorType type;
  };
  for (Case c : {Case{"-colorspace CMYK", ColorType::Rgba8},
                 Case{"-compress jpeg -quality 95", ColorType::Rgb8}}) {
    SCOPED_TRACE(c.options);
    TempDir dir;
    write_bytes(dir / "src.pam", to_pam(pattern(37, 23, ColorType::Rgb8, 8)));
    ASSERT_EQ(
        run(convert_tool() + " " + (dir / "src.pam") + " " + c.options + " " + (dir / "a.tif")), 0);
    auto file = read_bytes(dir / "a.tif");
    auto im = tiff_codec.decode(file, kDecodeBudget);
    ASSERT_TRUE(im) << im.error();
    EXPECT_EQ(im->type(), c.type);
    Image oracle = tool_decode(dir, file, "b.tif",
                               convert_tool() + " {in} -colorspace sRGB -depth 8 pam:{out}");
    EXPECT_LE(max_diff(*im, oracle), 3 * 257.0);
  }
}

TEST(Tiff, AssociatedAlphaBecomesStraight) {
  TESSERA_NEED_TOOL(convert_tool());
  TempDir dir;
  Image src = pattern(37, 23, ColorType::Rgba16);
  uint16_t* p = reinterpret_cast<uint16_t*>(src.data());
  for (size_t i = 0; i < size_t(37) * 23; ++i)  // keep alpha 0 or at least a quarter
    if (p[4 * i + 3] != 0 && p[4 * i + 3] < 16384) p[4 * i + 3] = 16384;
  write_bytes(dir / "src.pam", to_pam(src));
  ASSERT_EQ(run(convert_tool() + " " + (dir / "src.pam") +
                " -depth 16 -define tiff:alpha=associated " + (dir / "a.tif")),
            0);
  auto im = tiff_codec.decode(read_bytes(dir / "a.tif"), kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->type(), ColorType::Rgba16);
  EXPECT_LE(max_diff(src, *im, true), 4);
}

class TiffTypes : public ::testing::TestWithParam<ColorType> {};

// Our file keeps the colour type; ImageMagick reads the same pixels, and so do we.
TEST_P(TiffTypes, WrittenFilesReadBack) {
  const ColorType t = GetParam();
  Image src = pattern(37, 23, t);
  if (is_float(t)) {
    float big = 4.0f, negative = -0.25f;  // kept as stored
    std::memcpy(src.data(), &big, 4);
    std::memcpy(src.data() + 4, &negative, 4);
  }
  auto file = tiff_codec.encode(src);
  ASSERT_TRUE(file) << file.error();
  auto ours = tiff_codec.decode(*file, kDecodeBudget);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(ours->type(), t);
  EXPECT_EQ(0, std::memcmp(ours->data(), src.data(), src.size_bytes()));
  if (is_float(t)) return;
  TESSERA_NEED_TOOL(convert_tool());
  TempDir dir;
  const bool wide = bytes_per_sample(t) == 2;
  Image theirs = tool_decode(dir, *file, "a.tif",
                             convert_tool() + " {in} -depth " + (wide ? "16" : "8") + " pam:{out}");
  EXPECT_EQ(max_diff(src, theirs), 0);
}

INSTANTIATE_TEST_SUITE_P(Tiff, TiffTypes,
                         ::testing::Values(ColorType::L8, ColorType::La8, ColorType::Rgb8,
                                           ColorType::Rgba8, ColorType::L16, ColorType::La16,
                                           ColorType::Rgb16, ColorType::Rgba16, ColorType::Rgb32F,
                                           ColorType::Rgba32F),
                         [](const auto& info) {
                           std::string s = color_type_name(info.param);
                           for (char& c : s)
                             if (!std::isalnum(uint8_t(c))) c = '_';
                           return s;
                         });

TEST(Tiff, FloatFilesImageMagickReads) {
  TESSERA_NEED_TOOL(convert_tool());
  TempDir dir;
  Image src = pattern(37, 23, ColorType::Rgba32F);
  auto file = tiff_codec.encode(src);
  ASSERT_TRUE(file) << file.error();
  Image theirs = tool_decode(dir, *file, "a.tif", convert_tool() + " {in} -depth 16 pam:{out}");
  EXPECT_LE(max_diff(src, theirs), 1.0);
}

// A hand-made directory: 8-bit grey, 100000 x 100000 pixels, one strip.
std::vector<uint8_t> huge_tiff() {
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint16_t v) { f.push_back(uint8_t(v)), f.push_back(uint8_t(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(uint16_t(v)), u16(uint16_t(v >> 16)); };
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    u16(tag), u16(type), u32(1);
    if (type == 3)
      u16(uint16_t(value)), u16(0);
    else
      u32(value);
  };
  u16(9);
  entry(256, 4, 100000);  // width
  entry(257, 4, 100000);  // length
  entry(258, 3, 8);       // bits per sample
  entry(259, 3, 1);       // no compression
  entry(262, 3, 1);       // min-is-black
  entry(273, 4, 8);       // strip offset
  entry(277, 3, 1);       // samples per pixel
  entry(278, 4, 100000);  // rows per strip
  entry(279, 4, 16);      // strip byte count
  u32(0);
  return f;
}

TEST(Tiff, DamagedAndHugeFilesFail) {
  auto huge = huge_tiff();
  auto size = tiff_codec.read_size(huge);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 100000u);
  auto r = tiff_codec.decode(huge, kDecodeBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Memory limit exceeded");

  auto good = tiff_codec.encode(pattern(37, 23, ColorType::Rgb8));
  ASSERT_TRUE(good);
  for (size_t cut : {size_t(3), size_t(8), good->size() - 40}) {
    std::vector<uint8_t> part(good->begin(), good->begin() + cut);
    auto bad = tiff_codec.decode(part, kDecodeBudget);
    ASSERT_FALSE(bad) << cut;
    EXPECT_NE(bad.error().find("TIFF"), std::string::npos) << bad.error();
  }
  std::vector<uint8_t> garbage = {'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3};
  auto bad = tiff_codec.decode(garbage, kDecodeBudget);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("TIFF decoding failed"), std::string::npos) << bad.error();
}

// libtiff reports through process-wide handlers; each thread must still get its own text.
TEST(Tiff, ConcurrentDecodesKeepTheirOwnErrorTexts) {
  const std::vector<uint8_t> bad_version = {'I', 'I', 44, 0, 8, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> bad_directory = {'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0x0F, 0, 0};
  const std::string first = tiff_codec.decode(bad_version, kDecodeBudget).error();
  const std::string second = tiff_codec.decode(bad_directory, kDecodeBudget).error();
  ASSERT_NE(first, second);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool odd = (t + i) % 2;
        auto r = tiff_codec.decode(odd ? bad_version : bad_directory, kDecodeBudget);
        if (r || r.error() != (odd ? first : second)) ++mismatches;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0) << first << " / " << second;
}

}  // namespace
}  // namespace tessera::imaging
