/*
 * Tests the TIFF codec against files the ImageMagick convert tool writes, files written directly
 * with libtiff, its own encoder output, and damaged, oversized or malformed input. Each
 * parameterized suite takes a fixture row with the source colour type, extra tool options and the
 * expected decoded type. A test builds a 37 x 23 pattern, saves it as PAM, converts it to TIFF,
 * then decodes it and compares it with max_diff. Tests that need the tool are skipped through
 * TESSERA_NEED_TOOL when it is absent. The last test decodes two bad inputs from four threads to
 * check that each call keeps its own error text.
 */
#include "imaging/codecs/codec.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <atomic>
#include <thread>

#include "codec_fixtures.h"

namespace tessera::imaging {
namespace {
using namespace codec_testing;

// Maps a colour type's channel count to the tool's -type option; any count other than 1, 2 or 3
// falls to TrueColorAlpha. For example, La8 has 2 channels and gives GrayscaleAlpha.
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

// One row of the TiffFixtures table; `name` becomes the test name suffix through the
// instantiation's lambda.
struct Fixture {
  const char* name;
  ColorType source;
  const char* options;  // beyond type and depth
  ColorType decoded;
  double tolerance;  // in 1/65535
};

// A 37 x 23 fixture decoded, once the header-only read has given the same size.
Result<Image> decode_fixture(std::span<const uint8_t> file) {
  // The header-only size read runs first, so every fixture also exercises it. If it fails, the
  // decode is skipped and the error gets a "header read: " prefix; a wrong size only records a
  // failure, and decoding still goes ahead.
  auto size = tiff_codec.read_size(file);
  if (!size) return fail("header read: " + size.error());
  EXPECT_EQ(size->width, 37u);
  EXPECT_EQ(size->height, 23u);
  return tiff_codec.decode(file, kDecodeBudget);
}

class TiffFixtures : public ::testing::TestWithParam<Fixture> {};

// ImageMagick writes the fixture from our test picture; we must read the picture back.
TEST_P(TiffFixtures, ReadImageMagickFiles) {
  // Skips the test when the convert tool is absent.
  TESSERA_NEED_TOOL(convert_tool());
  const Fixture& f = GetParam();
  TempDir dir;
  // Only the PALETTE row has an Rgb8 source and an Rgba8 result, and it gets a 4-level pattern: 4
  // levels in each of 3 channels makes at most 64 colours, which keeps the tolerance-0 comparison
  // possible.
  Image src = pattern(37, 23, f.source,
                      f.decoded == ColorType::Rgba8 && f.source == ColorType::Rgb8 ? 4 : 0);
  write_bytes(dir / "src.pam", to_pam(src));
  // Depth follows the source sample width; the float rows add their own "-depth 32" later, inside
  // f.options.
  const std::string depth = bytes_per_sample(f.source) == 1 ? " -depth 8 " : " -depth 16 ";
  // The command is "convert src.pam -type X -depth N options a.tif"; a non-zero exit status fails
  // the test before any decoding.
  ASSERT_EQ(run(convert_tool() + " " + (dir / "src.pam") + " " + im_type(f.source) + depth +
                f.options + " " + (dir / "a.tif")),
            0);
  auto file = read_bytes(dir / "a.tif");
  auto im = decode_fixture(file);
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->type(), f.decoded);
  // Tolerance is 0 for every integer row and 0.5 for the two float rows.
  EXPECT_LE(max_diff(src, *im), f.tolerance);
}

// Covers each 8- and 16-bit channel layout, plus LZW, zip, tiling, planar storage, 32-bit float
// and palette files; the palette file is expected to come back as Rgba8.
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

// Bilevel, fax and other images of fewer than 8 bits per sample: grey as 8-bit grey (0 and 255
// for one bit, white stored as zero turned round), RGB as 8-bit RGB. The source picture has only
// the levels the depth holds, so every pixel must come back exactly where ImageMagick stores it as
// it is.
struct LowDepth {
  const char* name;
  ColorType source;
  // The number of distinct sample values the pattern uses: 2 for one bit, 4 for two bits, 16 for
  // four bits, and 0 for the 8- and 16-bit rows.
  int levels;
  const char* options;
  ColorType decoded;
  // These are checked against the written file's tags before decoding, so a test fails if the tool
  // chose another layout than the row intends.
  uint16_t bits, compression, photometric;  // what the file must hold
  // What must come back: the source, or the source with grey turned round where ImageMagick
  // marks white as zero but stores the samples unchanged (the file then says they are inverted).
  enum Expect { Source, InvertedSource } expect = Source;
};

class TiffLowDepth : public ::testing::TestWithParam<LowDepth> {};

// Reads a 16-bit tag through TIFFGetFieldDefaulted, so an absent tag yields libtiff's default
// value; v stays 0 if there is none.
uint16_t tag(TIFF* tif, ttag_t t) {
  uint16_t v = 0;
  TIFFGetFieldDefaulted(tif, t, &v);
  return v;
}

TEST_P(TiffLowDepth, ReadImageMagickFiles) {
  TESSERA_NEED_TOOL(convert_tool());
  const LowDepth& f = GetParam();
  TempDir dir;
  Image src = pattern(37, 23, f.source, f.levels);
  write_bytes(dir / "src.pam", to_pam(src));
  // Unlike TiffFixtures, each row's options carry their own -type and -depth.
  ASSERT_EQ(run(convert_tool() + " " + (dir / "src.pam") + " " + f.options + " " + (dir / "a.tif")),
            0);
  {
    // Opens the converted file with libtiff itself to read the bit depth, compression and
    // photometric tags.
    TIFF* tif = TIFFOpen((dir / "a.tif").c_str(), "r");
    ASSERT_TRUE(tif);
    EXPECT_EQ(tag(tif, TIFFTAG_BITSPERSAMPLE), f.bits);
    EXPECT_EQ(tag(tif, TIFFTAG_COMPRESSION), f.compression);
    EXPECT_EQ(tag(tif, TIFFTAG_PHOTOMETRIC), f.photometric);
    TIFFClose(tif);
  }
  auto file = read_bytes(dir / "a.tif");
  auto im = decode_fixture(file);
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->type(), f.decoded);
  // The expected image starts as a copy of the source; only InvertedSource rows change it.
  Image expected = src.clone();
  // Only grey rows use InvertedSource, so each of the 37 * 23 indexes is one pixel. An 8-bit 0x30
  // becomes 0xCF, and a 16-bit 0x1234 becomes 0xEDCB.
  if (f.expect == LowDepth::InvertedSource) {
    for (size_t i = 0; i < size_t(37) * 23; ++i)
      if (bytes_per_sample(src.type()) == 1)
        expected.data()[i] ^= 0xFF;
      else
        reinterpret_cast<uint16_t*>(expected.data())[i] ^= 0xFFFF;
  }
  // Every low-depth row must decode exactly.
  EXPECT_EQ(max_diff(expected, *im), 0);
}

// Short names for the two grey photometric values used in the table.
constexpr uint16_t kWhiteZero = PHOTOMETRIC_MINISWHITE, kBlackZero = PHOTOMETRIC_MINISBLACK;
// One-bit rows marked white-zero expect the source unchanged, while the 4-, 8- and 16-bit
// white-zero rows expect it inverted. The RGB rows check 4 and 2 bits per sample.
INSTANTIATE_TEST_SUITE_P(
    Tiff, TiffLowDepth,
    ::testing::Values(
        LowDepth{"Bilevel", ColorType::L8, 2, "-type Grayscale -depth 1", ColorType::L8, 1,
                 COMPRESSION_NONE, kBlackZero},
        LowDepth{"BilevelWhiteZero", ColorType::L8, 2,
                 "-type Grayscale -depth 1 -define quantum:polarity=min-is-white", ColorType::L8, 1,
                 COMPRESSION_NONE, kWhiteZero},
        LowDepth{"FaxGroup3", ColorType::L8, 2, "-type Grayscale -depth 1 -compress fax",
                 ColorType::L8, 1, COMPRESSION_CCITTFAX3, kWhiteZero},
        LowDepth{"FaxGroup4", ColorType::L8, 2, "-type Grayscale -depth 1 -compress group4",
                 ColorType::L8, 1, COMPRESSION_CCITTFAX4, kWhiteZero},
        LowDepth{"FaxGroup4BlackZero", ColorType::L8, 2,
                 "-type Grayscale -depth 1 -compress group4 -define quantum:polarity=min-is-black",
                 ColorType::L8, 1, COMPRESSION_CCITTFAX4, kBlackZero},
        LowDepth{"BilevelPackBits", ColorType::L8, 2, "-type Grayscale -depth 1 -compress rle",
                 ColorType::L8, 1, COMPRESSION_PACKBITS, kBlackZero},
        LowDepth{"BilevelLowBitFirst", ColorType::L8, 2,
                 "-type Grayscale -depth 1 -define tiff:fill-order=lsb", ColorType::L8, 1,
                 COMPRESSION_NONE, kBlackZero},
        LowDepth{"BilevelTiled", ColorType::L8, 2,
                 "-type Grayscale -depth 1 -define tiff:tile-geometry=16x16", ColorType::L8, 1,
                 COMPRESSION_NONE, kBlackZero},
        LowDepth{"Grey2", ColorType::L8, 4, "-type Grayscale -depth 2", ColorType::L8, 2,
                 COMPRESSION_NONE, kBlackZero},
        LowDepth{"Grey4", ColorType::L8, 16, "-type Grayscale -depth 4", ColorType::L8, 4,
                 COMPRESSION_NONE, kBlackZero},
        LowDepth{"Grey4WhiteZero", ColorType::L8, 16,
                 "-type Grayscale -depth 4 -define quantum:polarity=min-is-white", ColorType::L8, 4,
                 COMPRESSION_NONE, kWhiteZero, LowDepth::InvertedSource},
        LowDepth{"Grey8WhiteZero", ColorType::L8, 0,
                 "-type Grayscale -depth 8 -define quantum:polarity=min-is-white", ColorType::L8, 8,
                 COMPRESSION_NONE, kWhiteZero, LowDepth::InvertedSource},
        LowDepth{"Grey16WhiteZero", ColorType::L16, 0,
                 "-type Grayscale -depth 16 -define quantum:polarity=min-is-white", ColorType::L16,
                 16, COMPRESSION_NONE, kWhiteZero, LowDepth::InvertedSource},
        LowDepth{"Rgb4", ColorType::Rgb8, 16, "-type TrueColor -depth 4", ColorType::Rgb8, 4,
                 COMPRESSION_NONE, PHOTOMETRIC_RGB},
        LowDepth{"Rgba2", ColorType::Rgba8, 4, "-type TrueColorAlpha -depth 2", ColorType::Rgba8, 2,
                 COMPRESSION_NONE, PHOTOMETRIC_RGB}),
    [](const auto& info) { return std::string(info.param.name); });

// One-bit grey with a one-bit alpha sample, written with libtiff (ImageMagick stores such grey
// as 1 = black under a black-zero tag): grey with alpha, both planar configurations, either
// polarity.
TEST(Tiff, BilevelWithAlphaReadsAsGreyWithAlpha) {
  // One planar configuration and photometric combination per pass.
  struct Case {
    uint16_t planar, photometric;
  };
  // Chunky and planar storage with black as zero, plus chunky storage with white as zero.
  for (Case c : {Case{PLANARCONFIG_CONTIG, PHOTOMETRIC_MINISBLACK},
                 Case{PLANARCONFIG_SEPARATE, PHOTOMETRIC_MINISBLACK},
                 Case{PLANARCONFIG_CONTIG, PHOTOMETRIC_MINISWHITE}}) {
    // Labels failures with the numeric tag values of the current case.
    SCOPED_TRACE(std::to_string(c.planar) + " " + std::to_string(c.photometric));
    // A width of 13 makes rows end partway through a byte: 26 bits (4 bytes) when the samples are
    // chunky, 13 bits (2 bytes) for each plane when they are separate.
    const uint32_t w = 13, h = 3;
    // With 2 levels, each grey and alpha sample is either zero or not, which maps straight onto
    // one bit.
    Image src = pattern(w, h, ColorType::La8, 2);
    TempDir dir;
    const std::string path = dir / "a.tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(2));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, c.planar);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE));
    // Declares the single extra sample as unassociated alpha.
    uint16_t kind = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), &kind);
    // All h rows go in one strip, in each plane.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    const bool separate = c.planar == PLANARCONFIG_SEPARATE;
    // Separate storage writes two planes, grey then alpha, each through its own scanlines; chunky
    // storage writes one plane with the grey and alpha bits interleaved.
    for (uint16_t plane = 0; plane < (separate ? 2 : 1); ++plane)
      for (uint32_t y = 0; y < h; ++y) {
        // Zeroed and 8 bytes long, more than the 4 bytes the widest row needs; only the set bits
        // are ORed in.
        std::vector<uint8_t> row(8);
        size_t bit = 0;
        for (uint32_t x = 0; x < w; ++x)
          for (int s = 0; s < 2; ++s) {
            // In separate storage, plane 0 takes only grey bits and plane 1 only alpha bits.
            if (separate && s != plane) continue;
            bool on = src.row(y)[2 * x + s] != 0;
            // Only the grey bit is flipped for white-zero files; alpha keeps 1 as set.
            if (s == 0 && c.photometric == PHOTOMETRIC_MINISWHITE) on = !on;
            // Bits are packed most significant first: bit 0 is 0x80 of byte 0, and bit 9 is 0x40
            // of byte 1.
            if (on) row[bit / 8] |= uint8_t(0x80 >> bit % 8);
            ++bit;
          }
        // TIFFWriteScanline returns 1 on success.
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, plane), 1);
      }
    TIFFClose(tif);
    // Decodes through the codec after the file is closed and complete.
    auto im = tiff_codec.decode(read_bytes(path), kDecodeBudget);
    ASSERT_TRUE(im) << im.error();
    EXPECT_EQ(im->type(), ColorType::La8);
    EXPECT_EQ(max_diff(src, *im), 0);
  }
}

// CMYK (no profile) has no colour type of its own and comes out as 8-bit RGBA; JPEG-compressed
// RGB keeps its type. Both as ImageMagick sees them.
TEST(Tiff, CmykAndJpegCompressedFilesRead) {
  TESSERA_NEED_TOOL(convert_tool());
  struct Case {
    const char* options;
    ColorType type;
  };
  // CMYK comes out as Rgba8, while JPEG-compressed RGB keeps Rgb8.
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
    // The tool converts the same file to 8-bit sRGB PAM to serve as the reference; tool_decode
    // fills in the {in} and {out} placeholders.
    Image oracle = tool_decode(dir, file, "b.tif",
                               convert_tool() + " {in} -colorspace sRGB -depth 8 pam:{out}");
    // 3 * 257 = 771 in 1/65535 units is three steps of an 8-bit sample, since 255 * 257 = 65535.
    EXPECT_LE(max_diff(*im, oracle), 3 * 257.0);
  }
}

TEST(Tiff, AssociatedAlphaBecomesStraight) {
  TESSERA_NEED_TOOL(convert_tool());
  TempDir dir;
  Image src = pattern(37, 23, ColorType::Rgba16);
  uint16_t* p = reinterpret_cast<uint16_t*>(src.data());
  // Raises alpha values between 1 and 16383 to 16384, a quarter of the range, while zero stays
  // zero. With alpha at least a quarter, premultiplying and dividing back loses little, so a
  // tolerance of 4 can hold.
  for (size_t i = 0; i < size_t(37) * 23; ++i)  // keep alpha 0 or at least a quarter
    if (p[4 * i + 3] != 0 && p[4 * i + 3] < 16384) p[4 * i + 3] = 16384;
  write_bytes(dir / "src.pam", to_pam(src));
  // The define makes the tool write premultiplied (associated) colour; the decoder must return
  // straight colour.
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
  // Overwrites the first pixel's first two float samples with values outside 0 to 1; the round
  // trip must keep them as they are.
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
  // The codec's own round trip must be byte-exact over the whole buffer.
  EXPECT_EQ(0, std::memcmp(ours->data(), src.data(), src.size_bytes()));
  // Float types stop here; a separate test checks that the tool reads float files, with a
  // tolerance.
  if (is_float(t)) return;
  TESSERA_NEED_TOOL(convert_tool());
  TempDir dir;
  // The tool output depth matches the sample width, so its PAM can match exactly.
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
                           // Replaces each character that is not alphanumeric with '_', because
                           // gtest parameter names allow only letters, digits and underscores.
                           std::string s = color_type_name(info.param);
                           for (char& c : s)
                             if (!std::isalnum(uint8_t(c))) c = '_';
                           return s;
                         });

// The tool reads a float file at 16-bit depth; up to 1 in 1/65535 units of difference is allowed.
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
  // Little-endian byte order mark, the TIFF magic 42, and a first directory offset of 8, so the
  // directory follows the 8-byte header directly.
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // Both writers emit little-endian bytes to match the "II" mark.
  auto u16 = [&](uint16_t v) { f.push_back(uint8_t(v)), f.push_back(uint8_t(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(uint16_t(v)), u16(uint16_t(v >> 16)); };
  // Each entry holds the tag, the type, a count of 1 and a 4-byte value field; a type 3 (SHORT)
  // value takes 2 bytes plus 2 zero bytes of padding, and anything else is written as 32 bits.
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    u16(tag), u16(type), u32(1);
    if (type == 3)
      u16(uint16_t(value)), u16(0);
    else
      u32(value);
  };
  // The entry count, 9, matches the entry calls below.
  u16(9);
  entry(256, 4, 100000);  // width
  entry(257, 4, 100000);  // length
  entry(258, 3, 8);       // bits per sample
  entry(259, 3, 1);       // no compression
  entry(262, 3, 1);       // min-is-black
  entry(273, 4, 8);       // strip offset
  entry(277, 3, 1);       // samples per pixel
  entry(278, 4, 100000);  // rows per strip
  // The strip claims only 16 bytes, yet the directory declares 100000 * 100000 = 10^10 one-byte
  // pixels; the size alone has to trigger the refusal.
  entry(279, 4, 16);      // strip byte count
  // A next-directory offset of 0 ends the chain.
  u32(0);
  return f;
}

TEST(Tiff, DamagedAndHugeFilesFail) {
  auto huge = huge_tiff();
  // Reading only the header succeeds; it is the full decode that must be refused by kDecodeBudget.
  auto size = tiff_codec.read_size(huge);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 100000u);
  auto r = tiff_codec.decode(huge, kDecodeBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Memory limit exceeded");

  auto good = tiff_codec.encode(pattern(37, 23, ColorType::Rgb8));
  ASSERT_TRUE(good);
  // Cuts the file at 3 bytes (inside the 8-byte header), at 8 (header only) and 40 bytes short of
  // the end; each cut must fail with a text that mentions TIFF.
  for (size_t cut : {size_t(3), size_t(8), good->size() - 40}) {
    std::vector<uint8_t> part(good->begin(), good->begin() + cut);
    auto bad = tiff_codec.decode(part, kDecodeBudget);
    ASSERT_FALSE(bad) << cut;
    EXPECT_NE(bad.error().find("TIFF"), std::string::npos) << bad.error();
  }
  // Starts like a big-endian TIFF header; the decode must fail with the generic decoding text.
  std::vector<uint8_t> garbage = {'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3};
  auto bad = tiff_codec.decode(garbage, kDecodeBudget);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("TIFF decoding failed"), std::string::npos) << bad.error();
}

// libtiff reports through process-wide handlers; each thread must still get its own text.
TEST(Tiff, ConcurrentDecodesKeepTheirOwnErrorTexts) {
  const std::vector<uint8_t> bad_version = {'I', 'I', 44, 0, 8, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> bad_directory = {'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0x0F, 0, 0};
  // Single-threaded runs give the reference text for each input; these must differ, or a swapped
  // text could not be noticed.
  const std::string first = tiff_codec.decode(bad_version, kDecodeBudget).error();
  const std::string second = tiff_codec.decode(bad_directory, kDecodeBudget).error();
  ASSERT_NE(first, second);
  // Atomic because all four threads increment it.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Parity of t + i alternates the inputs within each thread and also between neighbouring
        // threads, so different inputs are decoded at the same time; both a success and the other
        // input's text count as a mismatch.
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
