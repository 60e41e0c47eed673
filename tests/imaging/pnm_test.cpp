/*
 * Tests the PNM codec three ways. Files that ImageMagick writes in each P1 to P7 variant are
 * decoded and compared with ImageMagick's own decode of the same file to PAM. Hand-written files
 * check that samples are scaled from their maxval to the full 8- or 16-bit range and that comments
 * are skipped. Our encoder's output for each type is read back by ImageMagick and by our decoder.
 * Damaged headers must fail with a text naming PNM or PAM, and an oversized header is refused by
 * the decode budget while its size stays readable.
 */
#include "imaging/codecs/codec.h"

#include <gtest/gtest.h>

#include "codec_fixtures.h"

namespace tessera::imaging {
namespace {
using namespace codec_testing;

// Copies every byte of the string, zero bytes included, which is why the P7 black-and-white case
// builds its text with the s suffix.
std::vector<uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

// `name` also becomes the test's suffix through the instantiation's name generator.
struct Variant {
  const char* name;
  ColorType source;     // the picture handed to ImageMagick
  const char* ext;      // the file it writes
  const char* options;  // how
  ColorType decoded;    // what we must read
};

class PnmFixtures : public ::testing::TestWithParam<Variant> {};

// ImageMagick writes every variant; our decode must match ImageMagick's own decode of the file.
TEST_P(PnmFixtures, ReadLikeImageMagick) {
  TESSERA_NEED_TOOL(convert_tool());
  const Variant& v = GetParam();
  TempDir dir;
  write_bytes(dir / "src.pam", to_pam(pattern(37, 23, v.source)));
  const std::string fixture = dir / (std::string("a.") + v.ext);
  ASSERT_EQ(run(convert_tool() + " " + (dir / "src.pam") + " " + v.options + " " + fixture), 0);
  auto file = read_bytes(fixture);
  auto im = pnm_codec.decode(file, kDecodeBudget);
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->type(), v.decoded);
  // Asking ImageMagick for the same sample width as our decode, 16 bits or 8, lets max_diff demand
  // an exact match.
  const bool wide = bytes_per_sample(v.decoded) == 2;
  Image oracle = tool_decode(dir, file, std::string("b.") + v.ext,
                             convert_tool() + " {in} -depth " + (wide ? "16" : "8") + " pam:{out}");
  EXPECT_EQ(max_diff(*im, oracle), 0);
}

// "-compress none" makes the ASCII forms P1, P2 and P3; without it ImageMagick writes the raw P4,
// P5 and P6 forms; "-depth 16" gives 16-bit samples.
INSTANTIATE_TEST_SUITE_P(
    Pnm, PnmFixtures,
    ::testing::Values(
        Variant{"P1", ColorType::L8, "pbm", "-threshold 50% -compress none", ColorType::L8},
        Variant{"P4", ColorType::L8, "pbm", "-threshold 50%", ColorType::L8},
        Variant{"P2", ColorType::L8, "pgm", "-compress none", ColorType::L8},
        Variant{"P5", ColorType::L8, "pgm", "", ColorType::L8},
        Variant{"P5_16", ColorType::L16, "pgm", "-depth 16", ColorType::L16},
        Variant{"P2_16", ColorType::L16, "pgm", "-depth 16 -compress none", ColorType::L16},
        Variant{"P3", ColorType::Rgb8, "ppm", "-compress none", ColorType::Rgb8},
        Variant{"P6", ColorType::Rgb8, "ppm", "", ColorType::Rgb8},
        Variant{"P6_16", ColorType::Rgb16, "ppm", "-depth 16", ColorType::Rgb16},
        Variant{"P7_RGBA", ColorType::Rgba8, "pam", "", ColorType::Rgba8},
        Variant{"P7_RGBA16", ColorType::Rgba16, "pam", "-depth 16", ColorType::Rgba16},
        Variant{"P7_GA", ColorType::La8, "pam", "", ColorType::La8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pnm, ScalesMaxvalToTheFullRangeAndSkipsComments) {
  using namespace std::string_literals;
  struct Case {
    std::string file;
    ColorType type;
    std::vector<uint16_t> samples;
  };
  // Worked numbers: maxval 15 scales 7 to 7*255/15 = 119; maxval 1023 is above 255, so the image
  // is 16-bit and 1023 becomes 65535; maxval 300 scales 150 to 32767.5, which is expected as
  // 32768; maxval 3 turns 1 into 85. Headers may be split by plain spaces alone.
  const Case cases[] = {
      {"P2\n# a comment\n3 1 # another\n15\n0 7 15\n", ColorType::L8, {0, 119, 255}},
      {"P2 2 1 1023 0 1023", ColorType::L16, {0, 65535}},
      {"P1\n4 1\n1001", ColorType::L8, {0, 255, 255, 0}},  // 1 is black in PBM
      {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x01\x00"s,
       ColorType::L8,
       {255, 0}},  // 1 is white in PAM
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 3\n# note\nTUPLTYPE "
       "GRAYSCALE_ALPHA\nENDHDR\n\x01\x03",
       ColorType::La8,
       {85, 255}},
      {"P3 1 1 300 300 150 0", ColorType::Rgb16, {65535, 32768, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto im = pnm_codec.decode(bytes_of(c.file), kDecodeBudget);
    ASSERT_TRUE(im) << im.error();
    ASSERT_EQ(im->type(), c.type);
    for (size_t k = 0; k < c.samples.size(); ++k) {
      // 16-bit samples are read as native uint16_t from the buffer, so the decoded image holds
      // them in host byte order.
      const uint16_t got = bytes_per_sample(c.type) == 1
                               ? im->data()[k]
                               : reinterpret_cast<const uint16_t*>(im->data())[k];
      EXPECT_EQ(got, c.samples[k]) << k;
    }
  }
}

// Our output, read back by ImageMagick: grey as P5, RGB as P6, alpha as P7; depth kept.
TEST(Pnm, WritesEveryTypeImageMagickReads) {
  TESSERA_NEED_TOOL(convert_tool());
  TempDir dir;
  struct Case {
    ColorType type;
    const char* magic;
  };
  for (Case c :
       {Case{ColorType::L8, "P5"}, Case{ColorType::La8, "P7"}, Case{ColorType::Rgb8, "P6"},
        Case{ColorType::Rgba8, "P7"}, Case{ColorType::L16, "P5"}, Case{ColorType::La16, "P7"},
        Case{ColorType::Rgb16, "P6"}, Case{ColorType::Rgba16, "P7"}, Case{ColorType::Rgb32F, "P6"},
        Case{ColorType::Rgba32F, "P7"}}) {
    SCOPED_TRACE(color_type_name(c.type));
    Image src = pattern(37, 23, c.type);
    auto file = pnm_codec.encode(src);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(std::string(file->begin(), file->begin() + 2), c.magic);
    // Float types count as wide, so ImageMagick reads them back at 16 bits.
    const bool wide = bytes_per_sample(c.type) >= 2;
    Image back = tool_decode(dir, *file, "a.pnm",
                             convert_tool() + " {in} -depth " + (wide ? "16" : "8") + " pam:{out}");
    // Float sources are quantised when written, so a difference of up to 0.5 is allowed; integer
    // types must come back exactly.
    EXPECT_LE(max_diff(src, back), is_float(c.type) ? 0.5 : 0.0);
    auto ours = pnm_codec.decode(*file, kDecodeBudget);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_LE(max_diff(src, *ours), is_float(c.type) ? 0.5 : 0.0);
  }
}

TEST(Pnm, DamagedAndHugeFilesFail) {
  // The inputs are a raw raster cut short, an ASCII raster with three of four samples, a zero
  // width, a maxval above 65535, a P7 header with no ENDHDR, a width past 32 bits, a depth of 5
  // and a CMYK tuple type.
  for (const char* bad :
       {"P6 10 10 255\n\x01\x02", "P2 2 2 255 1 2 3", "P5 0 5 255\n", "P5 3 3 70000\n",
        "P7\nWIDTH 1\nHEIGHT 1\n", "P6 4294967296 1 255\n",
        "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n\x01\x01\x01\x01\x01",
        "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n\x01\x01\x01"}) {
    SCOPED_TRACE(bad);
    auto r = pnm_codec.decode(bytes_of(bad), kDecodeBudget);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().find("PNM") != std::string::npos ||
                r.error().find("PAM") != std::string::npos)
        << r.error();
  }
  // 30000 x 30000 x 3 bytes is 2.7 GB; the file has no pixel data at all, so the refusal comes
  // from the header alone.
  auto r = pnm_codec.decode(bytes_of("P6 30000 30000 255\n"), kDecodeBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Memory limit exceeded");
  // read_size looks only at the header, so it still reports the size that decode refuses.
  auto size = pnm_codec.read_size(bytes_of("P6 30000 30000 255\n"));
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 30000u);
}

}  // namespace
}  // namespace tessera::imaging
