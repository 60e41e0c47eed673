/*
 * Tests the DDS decoder. Files that ImageMagick writes in uncompressed and DXT forms must decode
 * like ImageMagick's own reading of them. Hand-built files test BC4 and BC5 blocks, the DX10
 * extension header, mask-described pixel formats, and the failure paths. header() fills only the
 * fields these tests rely on in a 128-byte buffer, and each test appends its pixel or block bytes
 * after it. The codec has no encoder.
 */
#include "imaging/codecs/codec.h"

#include <gtest/gtest.h>

#include "codec_fixtures.h"

namespace tessera::imaging {
namespace {
using namespace codec_testing;

// name becomes the test suffix, options are passed to the converter, and decoded is the type the
// decoder must return.
struct Variant {
  const char* name;
  ColorType source;
  const char* options;
  ColorType decoded;
};

class DdsFixtures : public ::testing::TestWithParam<Variant> {};

// ImageMagick writes the file; our decode must equal ImageMagick's decode of the same file
// (for block compression both run the same block arithmetic).
TEST_P(DdsFixtures, ReadLikeImageMagick) {
  TESSERA_NEED_TOOL(convert_tool());
  const Variant& v = GetParam();
  TempDir dir;
  // 37 x 23 is not a multiple of 4, so the block formats get partial blocks on the right and
  // bottom edges.
  Image src = pattern(37, 23, v.source);
  write_bytes(dir / "src.pam", to_pam(src));
  ASSERT_EQ(run(convert_tool() + " " + (dir / "src.pam") + " " + v.options + " " + (dir / "a.dds")),
            0);
  auto file = read_bytes(dir / "a.dds");
  auto size = dds_codec.read_size(file);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 37u);
  EXPECT_EQ(size->height, 23u);
  auto im = dds_codec.decode(file, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->type(), v.decoded);
  // ImageMagick decodes the same file to 8-bit PAM, and that output is the oracle.
  Image oracle = tool_decode(dir, file, "b.dds", convert_tool() + " {in} -depth 8 pam:{out}");
  EXPECT_LE(max_diff(*im, oracle), 257.0) << "more than one 8-bit step";
  // Only the uncompressed variants must give back the source exactly; the block formats lose
  // detail.
  if (std::string(v.options).find("none") != std::string::npos) {
    EXPECT_EQ(max_diff(src, *im), 0);
  }
}

// The DXT variants decode as Rgba8 even when the source was Rgb8.
INSTANTIATE_TEST_SUITE_P(
    Dds, DdsFixtures,
    ::testing::Values(
        Variant{"RGB", ColorType::Rgb8, "-define dds:compression=none", ColorType::Rgb8},
        Variant{"RGBA", ColorType::Rgba8, "-define dds:compression=none", ColorType::Rgba8},
        Variant{"DXT1", ColorType::Rgb8, "-define dds:compression=dxt1", ColorType::Rgba8},
        Variant{"DXT3", ColorType::Rgba8, "-define dds:compression=dxt3", ColorType::Rgba8},
        Variant{"DXT5", ColorType::Rgba8, "-define dds:compression=dxt5", ColorType::Rgba8},
        Variant{"DXT5_MIPS", ColorType::Rgba8, "-define dds:compression=dxt5 -define dds:mipmaps=3",
                ColorType::Rgba8}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes v in host byte order, which fits the little-endian DDS fields only on a little-endian
// machine.
void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  std::memcpy(f.data() + at, &v, 4);
}

// A bare header: size, flags of the pixel format, four-character code.
std::vector<uint8_t> header(uint32_t w, uint32_t h, uint32_t pf_flags, const char* fourcc) {
  // 128 bytes are the 4-byte magic plus the 124-byte header. Height sits at offset 12 and width at
  // 16, the pixel-format block starts at 76 with its size of 32, its flags are at 80 and the code
  // at 84.
  std::vector<uint8_t> f(128, 0);
  std::memcpy(f.data(), "DDS ", 4);
  put32(f, 4, 124);
  put32(f, 8, 0x1007);
  put32(f, 12, h);
  put32(f, 16, w);
  put32(f, 76, 32);
  put32(f, 80, pf_flags);
  if (fourcc) std::memcpy(f.data() + 84, fourcc, 4);
  return f;
}

TEST(Dds, ReadsBc4AndBc5Blocks) {
  // One block, endpoints 200 and 10, every index 0 (red 200) except pixel 1 (index 1: 10).
  const uint8_t block[8] = {200, 10, 0x08, 0, 0, 0, 0, 0};
  // Byte 0x08 sets bit 3, the low bit of pixel 1's three-bit index, so only pixel 1 reads endpoint
  // 10, and the last pixel, index 15, stays 200.
  auto bc4 = header(4, 4, 0x4, "ATI1");
  bc4.insert(bc4.end(), block, block + 8);
  auto im = dds_codec.decode(bc4, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  ASSERT_EQ(im->type(), ColorType::L8);
  EXPECT_EQ(im->data()[0], 200);
  EXPECT_EQ(im->data()[1], 10);
  EXPECT_EQ(im->data()[15], 200);

  const uint8_t green[8] = {50, 60, 0, 0, 0, 0, 0, 0};  // index 0 everywhere: 50
  // BC5 stores a red block followed by a green block; the result is Rgb8 with blue 0, so byte 3 is
  // pixel 1's red.
  auto bc5 = header(4, 4, 0x4, "ATI2");
  bc5.insert(bc5.end(), block, block + 8);
  bc5.insert(bc5.end(), green, green + 8);
  im = dds_codec.decode(bc5, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  ASSERT_EQ(im->type(), ColorType::Rgb8);
  EXPECT_EQ(im->data()[0], 200);
  EXPECT_EQ(im->data()[1], 50);
  EXPECT_EQ(im->data()[2], 0);
  EXPECT_EQ(im->data()[3], 10);
}

TEST(Dds, ReadsTheDx10HeaderAndMaskedPixels) {
  // The 20-byte extension after the header starts with the format number, and pixel data follows
  // it directly.
  auto dx10 = header(2, 1, 0x4, "DX10");
  std::vector<uint8_t> ext(20, 0);
  put32(ext, 0, 28);  // R8G8B8A8_UNORM
  dx10.insert(dx10.end(), ext.begin(), ext.end());
  const uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  dx10.insert(dx10.end(), px, px + 8);
  auto im = dds_codec.decode(dx10, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  ASSERT_EQ(im->type(), ColorType::Rgba8);
  EXPECT_EQ(0, std::memcmp(im->data(), px, 8));

  // 16-bit luminance with alpha, 8 bits each (flags LUMINANCE | ALPHAPIXELS).
  auto la = header(1, 1, 0x20001, nullptr);
  // Offset 88 is the bit count and 92 the luminance mask, 104 the alpha mask. The two pixel bytes
  // form 0x8040, so luminance is 0x40 and alpha 0x80.
  put32(la, 88, 16);
  put32(la, 92, 0x00FF);
  put32(la, 104, 0xFF00);
  la.push_back(0x40), la.push_back(0x80);
  im = dds_codec.decode(la, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  ASSERT_EQ(im->type(), ColorType::La8);
  EXPECT_EQ(im->data()[0], 0x40);
  EXPECT_EQ(im->data()[1], 0x80);

  // 16-bit 5-6-5 RGB: pure red scales to 255.
  auto rgb565 = header(1, 1, 0x40, nullptr);
  // The masks give a 5-6-5 layout. Bytes 0x00, 0xF8 read as 0xF800, so red is 31, the top of its
  // 5-bit range, which scales to 255; green and blue are 0.
  put32(rgb565, 88, 16);
  put32(rgb565, 92, 0xF800);
  put32(rgb565, 96, 0x07E0);
  put32(rgb565, 100, 0x001F);
  rgb565.push_back(0x00), rgb565.push_back(0xF8);
  im = dds_codec.decode(rgb565, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  ASSERT_EQ(im->type(), ColorType::Rgb8);
  EXPECT_EQ(im->data()[0], 255);
  EXPECT_EQ(im->data()[1], 0);
}

TEST(Dds, IsNotWritten) {
  EXPECT_EQ(dds_codec.encode, nullptr);
}

TEST(Dds, DamagedHugeAndUnsupportedFilesFail) {
  // read_size takes the size from the header alone, while decode refuses it against the budget
  // before reaching the block data, which is absent.
  auto huge = header(100000, 100000, 0x4, "DXT5");
  auto size = dds_codec.read_size(huge);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 100000u);
  auto r = dds_codec.decode(huge, kDecodeBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Memory limit exceeded");

  auto truncated = header(8, 8, 0x4, "DXT1");
  // 8 x 8 in DXT1 needs four 8-byte blocks, 32 bytes; 24 bytes hold only three.
  truncated.resize(truncated.size() + 24);  // four blocks needed, three present
  r = dds_codec.decode(truncated, kDecodeBudget);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("DDS"), std::string::npos) << r.error();

  auto bc7 = header(4, 4, 0x4, "DX10");
  std::vector<uint8_t> ext(20, 0);
  put32(ext, 0, 98);  // BC7
  bc7.insert(bc7.end(), ext.begin(), ext.end());
  bc7.resize(bc7.size() + 16);
  r = dds_codec.decode(bc7, kDecodeBudget);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not supported"), std::string::npos) << r.error();
  // A buffer that ends 6 bytes into the header fails.
  EXPECT_FALSE(dds_codec.decode(std::vector<uint8_t>{'D', 'D', 'S', ' ', 124, 0}, kDecodeBudget));
}

}  // namespace
}  // namespace tessera::imaging
