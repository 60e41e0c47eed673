/*
 * Tests the QOI codec against netpbm's pamtoqoi and qoitopam. For RGB8 and RGBA8 the pixels must
 * match exactly in both directions. Other types are encoded as 8-bit RGB or RGBA and must come
 * back within half an 8-bit step. Damaged headers fail, and a huge header is refused by the budget
 * while its size stays readable.
 */
#include "imaging/codecs/codec.h"

#include <gtest/gtest.h>

#include "codec_fixtures.h"

namespace tessera::imaging {
namespace {
using namespace codec_testing;

class QoiTypes : public ::testing::TestWithParam<ColorType> {};

// netpbm writes the fixture; our decoder must give back the source exactly.
TEST_P(QoiTypes, ReadsNetpbmFiles) {
  TESSERA_NEED_TOOL("pamtoqoi");
  TempDir dir;
  Image src = pattern(37, 23, GetParam());
  write_bytes(dir / "src.pam", to_pam(src));
  ASSERT_EQ(run("pamtoqoi " + (dir / "src.pam") + " > " + (dir / "a.qoi")), 0);
  auto file = read_bytes(dir / "a.qoi");
  // The size is read from the header and checked before the full decode.
  auto size = qoi_codec.read_size(file);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 37u);
  EXPECT_EQ(size->height, 23u);
  auto im = qoi_codec.decode(file, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->type(), GetParam());
  EXPECT_EQ(max_diff(src, *im), 0);
}

// Our file, decoded by netpbm.
TEST_P(QoiTypes, WritesFilesNetpbmReads) {
  TESSERA_NEED_TOOL("qoitopam");
  TempDir dir;
  Image src = pattern(37, 23, GetParam());
  auto file = qoi_codec.encode(src);
  ASSERT_TRUE(file) << file.error();
  Image back = tool_decode(dir, *file, "a.qoi", "qoitopam {in} > {out}");
  EXPECT_EQ(max_diff(src, back), 0);
}

// Only the two types a QOI file stores are run through the tools.
INSTANTIATE_TEST_SUITE_P(Qoi, QoiTypes, ::testing::Values(ColorType::Rgb8, ColorType::Rgba8));

TEST(Qoi, OtherTypesAreWidenedOrNarrowedToEightBits) {
  struct Case {
    ColorType in, out;
  };
  for (Case c : {Case{ColorType::L8, ColorType::Rgb8}, Case{ColorType::La8, ColorType::Rgba8},
                 Case{ColorType::Rgb16, ColorType::Rgb8}, Case{ColorType::Rgba16, ColorType::Rgba8},
                 Case{ColorType::Rgba32F, ColorType::Rgba8}}) {
    SCOPED_TRACE(color_type_name(c.in));
    Image src = pattern(7, 3, c.in);
    auto file = qoi_codec.encode(src);
    ASSERT_TRUE(file) << file.error();
    auto back = qoi_codec.decode(*file, kDecodeBudget);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->type(), c.out);
    // The tolerance is half of one 8-bit step on the 16-bit scale (65535/255 = 257, so 128.5) plus
    // one.
    EXPECT_LE(max_diff(src, *back), 65535.0 / 255 / 2 + 1);
  }
}

TEST(Qoi, DamagedFilesFail) {
  // The 14-byte header is the magic, then width and height as big-endian 32-bit values, then the
  // channel count and the colour space byte; only the magic is wrong here.
  const std::vector<uint8_t> bad_magic = {'q', 'o', 'i', 'x', 0, 0, 0, 1, 0, 0, 0, 1, 3, 0};
  EXPECT_FALSE(qoi_codec.read_size(bad_magic));
  EXPECT_FALSE(qoi_codec.decode(bad_magic, kDecodeBudget));
  // The same header with the right magic but 5 channels.
  const std::vector<uint8_t> five_channels = {'q', 'o', 'i', 'f', 0, 0, 0, 1, 0, 0, 0, 1, 5, 0};
  EXPECT_FALSE(qoi_codec.decode(five_channels, kDecodeBudget));
  // 20000 x 20000 RGBA needs 1.6 GB: the header alone refuses it.
  std::vector<uint8_t> huge = {'q', 'o', 'i', 'f', 0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20, 4, 0};
  auto r = qoi_codec.decode(huge, kDecodeBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Memory limit exceeded");
  auto size = qoi_codec.read_size(huge);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 20000u);
}

}  // namespace
}  // namespace tessera::imaging
