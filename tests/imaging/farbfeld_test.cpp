/*
 * Checks the Farbfeld codec against a 2 x 1 file built by hand. read_size reads only the header,
 * while decode also checks the memory budget and turns the big-endian samples into a native Rgba16
 * image. Encoding that image must give back the same bytes, every colour type must come back as
 * Rgba16, and cut files or oversized headers must be refused.
 */
#include "imaging/codecs/codec.h"

#include <gtest/gtest.h>

#include "codec_fixtures.h"

namespace tessera::imaging {
namespace {
using namespace codec_testing;

// A 2 x 1 file written byte by byte: big-endian sizes and samples.
const std::vector<uint8_t> kTwoPixels = {
    'f',  'a',  'r',  'b',  'f',  'e',  'l',  'd',  0,    0,    0,    2,
    0,    0,    0,    1,    0x12, 0x34, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0x01,  // pixel 0
    0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00,  // pixel 1: transparent black
};

TEST(Farbfeld, ReadsBigEndianSamples) {
  auto size = farbfeld_codec.read_size(kTwoPixels);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 2u);
  EXPECT_EQ(size->height, 1u);
  auto im = farbfeld_codec.decode(kTwoPixels, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  ASSERT_EQ(im->type(), ColorType::Rgba16);
  // The buffer is read as host-order uint16_t, so each big-endian byte pair must have been swapped
  // on reading: bytes 0x12, 0x34 give the sample 0x1234.
  const uint16_t* p = reinterpret_cast<const uint16_t*>(im->data());
  const uint16_t expected[8] = {0x1234, 0x00FF, 0xFF00, 0x8001, 0, 0, 0xFFFF, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], expected[i]) << i;
  auto again = farbfeld_codec.encode(*im);
  ASSERT_TRUE(again) << again.error();
  // Getting the identical bytes back means the writer emits the same 16-byte header and stores
  // each sample big-endian again, in R, G, B, A order.
  EXPECT_EQ(*again, kTwoPixels);
}

TEST(Farbfeld, EveryColourTypeIsWrittenAsRgba16) {
  for (ColorType t : {ColorType::L8, ColorType::La8, ColorType::Rgb8, ColorType::Rgba8,
                      ColorType::L16, ColorType::La16, ColorType::Rgb16, ColorType::Rgba16,
                      ColorType::Rgb32F, ColorType::Rgba32F}) {
    SCOPED_TRACE(color_type_name(t));
    Image src = pattern(9, 5, t);
    auto file = farbfeld_codec.encode(src);
    ASSERT_TRUE(file) << file.error();
    auto back = farbfeld_codec.decode(*file, kDecodeBudget);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->type(), ColorType::Rgba16);
    // 8-bit and 16-bit exactly; float to the nearest 16-bit step.
    EXPECT_LE(max_diff(src, *back), is_float(t) ? 0.5 : 0.0);
  }
}

TEST(Farbfeld, DamagedFilesFail) {
  // Dropping the last byte leaves pixel 1 one byte short of its 8, and the error message must name
  // the format.
  std::vector<uint8_t> truncated(kTwoPixels.begin(), kTwoPixels.end() - 1);
  auto r = farbfeld_codec.decode(truncated, kDecodeBudget);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Farbfeld"), std::string::npos) << r.error();
  // The first 12 bytes hold the magic and the width but not the height, so even the size cannot be
  // read.
  std::vector<uint8_t> short_header(kTwoPixels.begin(), kTwoPixels.begin() + 12);
  EXPECT_FALSE(farbfeld_codec.read_size(short_header));
  // A header promising 100000 x 100000 pixels is refused before anything is allocated.
  std::vector<uint8_t> huge = {'f', 'a', 'r',  'b',  'f', 'e', 'l',  'd',
                               0,   1,   0x86, 0xA0, 0,   1,   0x86, 0xA0};
  // 0x000186A0 is 100000, so the pixels alone would need 100000 x 100000 x 8 bytes, 80 000 000
  // 000, and the refusal must come from the header because no pixel bytes follow.
  auto big = farbfeld_codec.decode(huge, kDecodeBudget);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Memory limit exceeded");
  // read_size needs only the 16 header bytes and applies no budget, so it still reports the size
  // that decode refused.
  EXPECT_TRUE(farbfeld_codec.read_size(huge));
}

}  // namespace
}  // namespace tessera::imaging
