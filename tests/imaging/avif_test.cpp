/*
 * Tests the AVIF codec's writing and its refusals. Files written for each colour type are decoded
 * by libavif's avifdec tool and compared pixel by pixel, within each case's tolerance. Reading
 * AVIF is refused, and the size read and the decode must give the same error. An empty image must
 * fail to encode, and the encoder's refusal of an oversized side must match libavif's own message
 * word for word.
 */
#include "imaging/codecs/codec.h"

#include <avif/avif.h>
#include <gtest/gtest.h>

#include <memory>

#include "codec_fixtures.h"

namespace tessera::imaging {
namespace {
using namespace codec_testing;

struct Case {
  ColorType type;
  int depth;         // of avifdec's PNG
  double tolerance;  // in 1/65535
};

class AvifTypes : public ::testing::TestWithParam<Case> {};

// Our file, decoded by libavif's own tool: 8-bit lossless is exact, deeper images are stored at
// 12 bits.
TEST_P(AvifTypes, WritesLosslessFilesAvifdecReads) {
  TESSERA_NEED_TOOL("avifdec");
  TESSERA_NEED_TOOL(convert_tool());
  const Case& c = GetParam();
  TempDir dir;
  Image src = pattern(37, 23, c.type);
  auto file = avif_codec.encode(src);
  ASSERT_TRUE(file) << file.error();
  // Bytes 4 to 8 of an ISO base media file hold its first box's type, so this checks that the file
  // opens with its ftyp box.
  EXPECT_EQ(std::string(file->begin() + 4, file->begin() + 8), "ftyp");
  const std::string d = std::to_string(c.depth);
  // avifdec writes a PNG at the case's depth, which is then converted to PAM at that same depth
  // for the comparison.
  Image back = tool_decode(dir, *file, "a.avif",
                           "avifdec -d " + d + " {in} {in}.png >/dev/null && " + convert_tool() +
                               " {in}.png -depth " + d + " pam:{out}");
  EXPECT_LE(max_diff(src, back), c.tolerance);
}

// Rgba32F is compared at 16 bits, with the 16-bit types' tolerance of 16 in 65535.
INSTANTIATE_TEST_SUITE_P(Avif, AvifTypes,
                         ::testing::Values(Case{ColorType::Rgb8, 8, 0},
                                           Case{ColorType::Rgba8, 8, 0}, Case{ColorType::L8, 8, 0},
                                           Case{ColorType::La8, 8, 0},
                                           Case{ColorType::Rgb16, 16, 16},
                                           Case{ColorType::Rgba16, 16, 16},
                                           Case{ColorType::Rgba32F, 16, 16}));

TEST(Avif, IsNotRead) {
  auto file = avif_codec.encode(pattern(8, 8, ColorType::Rgb8));
  ASSERT_TRUE(file) << file.error();
  auto size = avif_codec.read_size(*file);
  ASSERT_FALSE(size);
  // The refusal must name the format.
  EXPECT_NE(size.error().find("AVIF"), std::string::npos);
  auto im = avif_codec.decode(*file, kDecodeBudget);
  ASSERT_FALSE(im);
  EXPECT_EQ(im.error(), size.error());
}

TEST(Avif, EmptyImageFails) {
  EXPECT_FALSE(avif_codec.encode(Image()));
}

// The refusal of a side above 65536 pixels, given before any conversion, is the one libavif's
// encoder itself gives for such an image.
TEST(Avif, SizeRefusalIsTheEncodersOwn) {
  // One side is one past the limit and the other is 1, so only that side can trip the limit.
  for (auto [w, h] : {std::pair{65537u, 1u}, std::pair{1u, 65537u}}) {
    std::unique_ptr<avifImage, void (*)(avifImage*)> image(
        avifImageCreate(w, h, 8, AVIF_PIXEL_FORMAT_YUV444), avifImageDestroy);
    ASSERT_EQ(avifImageAllocatePlanes(image.get(), AVIF_PLANES_YUV), AVIF_RESULT_OK);
    std::unique_ptr<avifEncoder, void (*)(avifEncoder*)> encoder(avifEncoderCreate(),
                                                                 avifEncoderDestroy);
    avifRWData raw = AVIF_DATA_EMPTY;
    const avifResult r = avifEncoderWrite(encoder.get(), image.get(), &raw);
    // The buffer is freed before the assert below, so a failing assert leaks nothing.
    avifRWDataFree(&raw);
    ASSERT_NE(r, AVIF_RESULT_OK);
    const std::string theirs = std::string("AVIF encoding failed: ") + avifResultToString(r) +
                               " (" + encoder->diag.error + ")";
    auto ours = avif_codec.check_encodable(w, h, ColorType::Rgb8);
    ASSERT_FALSE(ours);
    EXPECT_EQ(ours.error(), theirs);
  }
  // A side of exactly 65536 passes, so the limit includes 65536.
  EXPECT_TRUE(avif_codec.check_encodable(65536, 1, ColorType::Rgb8));
}

}  // namespace
}  // namespace tessera::imaging
