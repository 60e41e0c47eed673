#include "imaging/codecs/codec.h"

#include <gtest/gtest.h>

#include <cmath>

#include "codec_fixtures.h"

namespace tessera::imaging {
namespace {
using namespace codec_testing;

// 216 colours, and, with alpha, every fifth column fully transparent and the rest opaque.
Image few_colours(ColorType t) {
  Image im = pattern(37, 23, t, 6);
  if (t == ColorType::Rgba8)
    for (uint32_t y = 0; y < im.height(); ++y)
      for (uint32_t x = 0; x < im.width(); ++x) im.row(y)[x * 4 + 3] = x % 5 == 0 ? 0 : 255;
  return im;
}

std::string im_decode() {
  return convert_tool() + " {in}[0] -depth 8 pam:{out}";
}

TEST(Gif, ReadsNetpbmFilesExactly) {
  TESSERA_NEED_TOOL("pamtogif");
  for (ColorType t : {ColorType::Rgb8, ColorType::Rgba8}) {
    SCOPED_TRACE(color_type_name(t));
    TempDir dir;
    Image src = few_colours(t);
    write_bytes(dir / "src.pam", to_pam(src));
    ASSERT_EQ(run("pamtogif " + (dir / "src.pam") + " > " + (dir / "a.gif")), 0);
    auto file = read_bytes(dir / "a.gif");
    auto size = gif_codec.read_size(file);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->width, 37u);
    auto im = gif_codec.decode(file, kDecodeBudget);
    ASSERT_TRUE(im) << im.error();
    EXPECT_EQ(im->type(), t);
    EXPECT_EQ(max_diff(src, *im, true), 0);
  }
}

TEST(Gif, ReadsTheFirstFrameOfAnAnimation) {
  TESSERA_NEED_TOOL(convert_tool());
  TempDir dir;
  Image first = few_colours(ColorType::Rgb8);
  Image second = pattern(37, 23, ColorType::Rgb8, 3);
  write_bytes(dir / "1.pam", to_pam(first));
  write_bytes(dir / "2.pam", to_pam(second));
  ASSERT_EQ(run(convert_tool() + " -delay 10 " + (dir / "1.pam") + " " + (dir / "2.pam") + " " +
                (dir / "anim.gif")),
            0);
  auto im = gif_codec.decode(read_bytes(dir / "anim.gif"), kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(max_diff(first, *im, true), 0);
}

TEST(Gif, WritesFewColoursExactlyWithTransparency) {
  TESSERA_NEED_TOOL(convert_tool());
  TempDir dir;
  for (ColorType t : {ColorType::Rgb8, ColorType::Rgba8}) {
    SCOPED_TRACE(color_type_name(t));
    Image src = few_colours(t);
    auto file = gif_codec.encode(src);
    ASSERT_TRUE(file) << file.error();
    Image theirs = tool_decode(dir, *file, "a.gif", im_decode());
    EXPECT_EQ(max_diff(src, theirs, true), 0);
    auto ours = gif_codec.decode(*file, kDecodeBudget);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->type(), t);
    EXPECT_EQ(max_diff(src, *ours, true), 0);
  }
}

double psnr(const Image& a, const Image& b) {
  double sum = 0;
  const size_t n = a.size_bytes();
  for (size_t i = 0; i < n; ++i) sum += std::pow(double(a.data()[i]) - b.data()[i], 2);
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

TEST(Gif, ReducesManyColoursToAFaithfulPalette) {
  // A smooth 96 x 64 picture with thousands of colours.
  Image src(96, 64, ColorType::Rgb8);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 96; ++x) {
      uint8_t* p = src.row(y) + x * 3;
      p[0] = uint8_t(x * 255 / 95), p[1] = uint8_t(y * 255 / 63),
      p[2] = uint8_t((x + y) * 255 / 158);
    }
  auto file = gif_codec.encode(src);
  ASSERT_TRUE(file) << file.error();
  auto back = gif_codec.decode(*file, kDecodeBudget);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->type(), ColorType::Rgb8);
  EXPECT_GT(psnr(src, *back), 32.0);
}

TEST(Gif, OtherTypesAreWrittenAsRgbOrRgba) {
  for (ColorType t : {ColorType::L8, ColorType::La16, ColorType::Rgb16, ColorType::Rgba32F}) {
    SCOPED_TRACE(color_type_name(t));
    Image src = pattern(16, 4, t, 4);
    auto file = gif_codec.encode(src);
    ASSERT_TRUE(file) << file.error();
    auto back = gif_codec.decode(*file, kDecodeBudget);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(has_alpha(back->type()), has_alpha(t));
  }
}

// A 4 x 2 screen with one 2 x 1 frame at (1, 0): the rest of the screen stays transparent.
TEST(Gif, FrameSmallerThanTheScreenLeavesTransparentPixels) {
  const std::vector<uint8_t> file = {
      'G',  'I', 'F',  '8',  '9', 'a', 4, 0, 2, 0, 0x80, 0, 0,  // screen, two-colour table
      0,    0,   0,    255,  255, 255,                          // black, white
      0x2C, 1,   0,    0,    0,   2,   0, 1, 0, 0,              // frame at (1, 0), 2 x 1
      2,    2,   0x4C, 0x0A, 0,                                 // LZW: clear, 1, 1, end
      0x3B};
  auto im = gif_codec.decode(file, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  ASSERT_EQ(im->type(), ColorType::Rgba8);
  ASSERT_EQ(im->width(), 4u);
  ASSERT_EQ(im->height(), 2u);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      const bool drawn = y == 0 && (x == 1 || x == 2);
      const uint8_t* p = im->row(y) + x * 4;
      EXPECT_EQ(p[0], drawn ? 255 : 0) << x << "," << y;
      EXPECT_EQ(p[3], drawn ? 255 : 0) << x << "," << y;
    }
}

// Our own GIF of `frame` (no transparency, so no extension before the image descriptor), with
// the logical screen and the frame's place, height and interlace flag rewritten.
std::vector<uint8_t> reframed(const Image& frame, uint16_t screen_w, uint16_t screen_h,
                              uint16_t left, uint16_t top, uint16_t height, bool interlaced) {
  auto file = gif_codec.encode(frame);
  EXPECT_TRUE(file);
  std::vector<uint8_t> f = *file;
  auto put16 = [&](size_t at, uint16_t v) { f[at] = uint8_t(v), f[at + 1] = uint8_t(v >> 8); };
  put16(6, screen_w);
  put16(8, screen_h);
  const size_t desc = 13 + 3 * (size_t(2) << (f[10] & 7));
  EXPECT_EQ(f[desc], 0x2C);
  put16(desc + 1, left);
  put16(desc + 3, top);
  put16(desc + 7, height);
  if (interlaced) f[desc + 9] |= 0x40;
  return f;
}

TEST(Gif, FrameBeyondTheScreenIsClipped) {
  // A 6 x 5 frame at (1, 1) on a 4 x 3 screen, stored in row order or interlaced (where the
  // coded rows 0..4 are the frame's rows 0, 4, 2, 1, 3).
  const Image frame = pattern(6, 5, ColorType::Rgb8, 6);
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "in order");
    auto im = gif_codec.decode(reframed(frame, 4, 3, 1, 1, 5, interlaced), kDecodeBudget);
    ASSERT_TRUE(im) << im.error();
    ASSERT_EQ(im->type(), ColorType::Rgba8);
    ASSERT_EQ(im->width(), 4u);
    ASSERT_EQ(im->height(), 3u);
    const int coded_row_of[5] = {0, 3, 2, 4, 1};  // interlaced: frame row -> coded row
    for (uint32_t y = 0; y < 3; ++y)
      for (uint32_t x = 0; x < 4; ++x) {
        const uint8_t* p = im->row(y) + x * 4;
        if (x == 0 || y == 0) {
          EXPECT_EQ(p[3], 0) << x << "," << y;
          continue;
        }
        const uint32_t fy = y - 1, coded = interlaced ? uint32_t(coded_row_of[fy]) : fy;
        const uint8_t* want = frame.row(coded) + (x - 1) * 3;
        EXPECT_EQ(std::memcmp(p, want, 3), 0) << x << "," << y;
        EXPECT_EQ(p[3], 255);
      }
  }
}

TEST(Gif, HugeFrameOnATinyScreenIsDecodedOnlyAsFarAsItShows) {
  // The frame claims 65535 x 65535 pixels but codes one row: only that row lands on the 1 x 1
  // screen, so nothing after it is read (decoding the claimed frame would take half a minute).
  Image row(65535, 1, ColorType::Rgb8);
  for (uint32_t x = 0; x < row.width(); ++x) {
    uint8_t* p = row.row(0) + x * 3;
    p[0] = uint8_t(x % 3 * 100), p[1] = 7, p[2] = uint8_t(x % 2 * 200);
  }
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "in order");
    auto im = gif_codec.decode(reframed(row, 1, 1, 0, 0, 65535, interlaced), kDecodeBudget);
    ASSERT_TRUE(im) << im.error();
    ASSERT_EQ(im->width(), 1u);
    ASSERT_EQ(im->height(), 1u);
    EXPECT_EQ(std::memcmp(im->data(), row.data(), 3), 0);
  }
  // Interlaced on a 2 x 2 screen, the second row on screen comes in the last pass, after half
  // the claimed frame: refused from the header instead.
  auto refused = gif_codec.decode(reframed(row, 2, 2, 0, 0, 65535, true), kDecodeBudget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "GIF decoding failed: the first frame is far larger than the logical screen");
}

TEST(Gif, DamagedAndHugeFilesFail) {
  // Logical screen 65535 x 65535, one 1 x 1 frame with a two-colour table: refused from the
  // header before the pixels are read.
  std::vector<uint8_t> huge = {'G', 'I',  'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0,    0,
                               0,   0x2C, 0,   0,   0,   0,   1,    0,    1,    0,    0x80, 0,
                               0,   0,    255, 255, 255, 2,   2,    0x4C, 0x01, 0,    0x3B};
  auto r = gif_codec.decode(huge, kDecodeBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Memory limit exceeded");
  auto size = gif_codec.read_size(huge);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 65535u);

  auto good = gif_codec.encode(few_colours(ColorType::Rgb8));
  ASSERT_TRUE(good);
  for (size_t cut : {size_t(5), size_t(13), good->size() / 2}) {
    std::vector<uint8_t> part(good->begin(), good->begin() + cut);
    auto bad = gif_codec.decode(part, kDecodeBudget);
    ASSERT_FALSE(bad) << cut;
    EXPECT_NE(bad.error().find("GIF"), std::string::npos) << bad.error();
  }
}

TEST(Gif, RefusesImagesItCannotHold) {
  EXPECT_FALSE(gif_codec.encode(Image(70000, 1, ColorType::Rgb8)));
  EXPECT_FALSE(gif_codec.encode(Image()));
}

}  // namespace
}  // namespace tessera::imaging
