// Round trips of the PNG, JPEG, WebP, BMP, TGA and Radiance HDR adapters against files written
// and read by independent tools (ImageMagick, netpbm, libwebp's cwebp/dwebp/img2webp).
#include <gtest/gtest.h>

#include <string>

#include "imaging/convert.h"
#include "imaging/io.h"
#include "test_support.h"

using namespace tessera::imaging;
using namespace tessera::imaging::testing;

namespace {

// Both sizes are odd and neither is a multiple of 8, so an Rgb8 row is 111 bytes, which is not a
// multiple of four. Row padding and partial blocks are therefore always in play.
constexpr uint32_t W = 37, H = 23;

// Writes the pattern of `type` as a PAM file and returns its path.
fs::path pattern_pam(ColorType type, const std::string& name) {
  auto p = scratch(name + ".pam");
  // The PAM comes from the tests' own writer, so the tool's input does not depend on the codec
  // under test. Only integer colour types can go through it.
  write_file(p, to_pam(pattern(W, H, type)));
  return p;
}

// A failed decode becomes a test failure naming the path and the error. The caller then gets a
// default Image, and its later type or size checks fail instead of dereferencing an empty result.
// `ext` is the extension hint that formats without a signature need.
Image decode_file(const fs::path& p, std::optional<std::string_view> ext = std::nullopt) {
  auto img = decode_image(read_file(p), ext);
  EXPECT_TRUE(img.has_value()) << p << ": " << (img ? "" : img.error());
  return img ? std::move(*img) : Image();
}

// What ImageMagick decodes from a file, as a PAM image of `depth` bits.
Image magick_decode(const fs::path& p, int depth = 8, const std::string& extra = "") {
  // The output name is derived from the input's file name, so decoding several files in one test
  // does not overwrite earlier references.
  auto out = scratch(p.filename().string() + ".magick.pam");
  // `extra` goes after the input and before `-depth`, so options such as a colourspace change act
  // on the image that was read. A failure here is only an expectation, so the test goes on and
  // fails in the comparison.
  EXPECT_TRUE(run(convert_cmd() + " '" + p.string() + "' " + extra + " -depth " +
                  std::to_string(depth) + " pam:'" + out.string() + "'"));
  return parse_pnm(read_file(out));
}

// The tool's image in `type`: tools write grey for an all-grey colour file and the reverse.
Image as_type(Image img, ColorType type) {
  // A conversion failure gives a default Image, which then fails the type check in expect_exact.
  if (img.type() == type) return img;
  auto c = convert(img, type);
  return c ? std::move(*c) : Image();
}

void expect_exact(const Image& expected, const Image& actual) {
  // The type is asserted first, so samples are only compared when both images share one layout. A
  // max_diff of 0 then means every sample matches.
  ASSERT_EQ(actual.type(), expected.type()) << color_type_name(actual.type());
  EXPECT_EQ(max_diff(expected, actual), 0);
}

// `color_type` is the PNG IHDR colour-type code passed to ImageMagick: 0 grey, 2 RGB, 4
// grey+alpha, 6 RGBA. `depth` is the PNG bit depth, 8 or 16.
struct PngCase {
  ColorType type;
  const char* color_type;
  int depth;
};

}  // namespace

// Each case forces ImageMagick to write one PNG colour type and depth, then expects our decoder to
// return the original pattern bit for bit, in the same colour type.
TEST(PngCodec, DecodesEveryIntegerTypeOfImageMagickFiles) {
  REQUIRE_TOOL("convert");
  const PngCase cases[] = {
      {ColorType::L8, "0", 8},     {ColorType::La8, "4", 8},     {ColorType::Rgb8, "2", 8},
      {ColorType::Rgba8, "6", 8},  {ColorType::L16, "0", 16},    {ColorType::La16, "4", 16},
      {ColorType::Rgb16, "2", 16}, {ColorType::Rgba16, "6", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(color_type_name(c.type));
    // The colour code and the depth are part of the name, so every case writes its own PAM and
    // PNG.
    std::string name = std::string("png_in_") + c.color_type + "_" + std::to_string(c.depth);
    auto pam = pattern_pam(c.type, name);
    auto png = scratch(name + ".png");
    ASSERT_TRUE(
        run(convert_cmd() + " '" + pam.string() + "' -define png:color-type=" + c.color_type +
            " -define png:bit-depth=" + std::to_string(c.depth) + " '" + png.string() + "'"));
    expect_exact(pattern(W, H, c.type), decode_file(png));
  }
}

TEST(PngCodec, PaletteWithTransparencyGivesRgba8) {
  REQUIRE_TOOL("convert");
  // Few colours, one of them transparent, so ImageMagick writes a palette and a tRNS chunk.
  Image src(8, 4, ColorType::Rgba8);
  // Three colours, the third being fully transparent green. With so few entries ImageMagick's PNG8
  // output uses a palette plus tRNS.
  const uint8_t colours[3][4] = {{255, 0, 0, 255}, {0, 0, 255, 255}, {0, 255, 0, 0}};
  // i % 3 cycles the three colours over all 32 pixels of the 8 x 4 image.
  for (uint32_t i = 0; i < 32; ++i) std::memcpy(src.data() + i * 4, colours[i % 3], 4);
  auto pam = scratch("palette.pam");
  write_file(pam, to_pam(src));
  auto png = scratch("palette.png");
  ASSERT_TRUE(run(convert_cmd() + " '" + pam.string() + "' PNG8:'" + png.string() + "'"));
  // Byte 25 of a PNG is the IHDR colour type. That is 8 signature bytes, 4 length, 4 "IHDR", 4
  // width, 4 height and 1 bit depth. Value 3 means indexed colour.
  ASSERT_EQ(read_file(png)[25], 3) << "ImageMagick did not write a palette";
  Image img = decode_file(png);
  ASSERT_EQ(img.type(), ColorType::Rgba8);
  // The reference is ImageMagick's own reading of the same file, widened to RGBA when the tool
  // returns fewer channels.
  Image ref = magick_decode(png);
  expect_exact(as_type(std::move(ref), ColorType::Rgba8), img);
}

TEST(PngCodec, PaletteWithoutTransparencyGivesRgb8AndIsBudgetedSo) {
  REQUIRE_TOOL("convert");
  // Opaque palettes at 1, 4 and 8 bits per index (ImageMagick picks the depth by colour count).
  struct Case {
    const char* name;
    std::string source;
  };
  const Case cases[] = {
      {"two", "-size 24x9 pattern:checkerboard"},
      {"few", "-size 24x9 plasma:fractal -seed 3 -colors 12"},
      {"many", "-size 24x9 gradient:red-blue -colors 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = scratch(std::string("opaque_palette_") + c.name + ".png");
    // `-alpha off` keeps the palette opaque, so no tRNS chunk is written and the decoder should
    // give Rgb8.
    ASSERT_TRUE(run(convert_cmd() + " " + c.source + " -alpha off PNG8:'" + png.string() + "'"));
    const Bytes file = read_file(png);
    ASSERT_EQ(file[25], 3) << "ImageMagick did not write a palette";
    Image img = decode_file(png);
    ASSERT_EQ(img.type(), ColorType::Rgb8);
    expect_exact(as_type(magick_decode(png), ColorType::Rgb8), img);
    // Three bytes a pixel count against the budget, as for the same image stored as RGB.
    const uint64_t rgb_bytes = uint64_t(img.width()) * img.height() * 3;
    EXPECT_TRUE(decode_image(file, std::nullopt, rgb_bytes).has_value());
    auto over = decode_image(file, std::nullopt, rgb_bytes - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "Memory limit exceeded");
  }
  // With tRNS the palette gives alpha, and four bytes a pixel are needed.
  Image src(8, 4, ColorType::Rgba8);
  for (uint32_t i = 0; i < 32; ++i) {
    // Red alternates between 0 and 255 with i % 2 and blue is fixed at 90. Alpha is 0 whenever i
    // is a multiple of 3, so the palette holds at most four entries and some are transparent.
    const uint8_t px[4] = {uint8_t(i % 2 * 255), 0, 90, uint8_t(i % 3 ? 255 : 0)};
    std::memcpy(src.data() + i * 4, px, 4);
  }
  auto pam = scratch("trns_palette.pam");
  write_file(pam, to_pam(src));
  auto png = scratch("trns_palette.png");
  ASSERT_TRUE(run(convert_cmd() + " '" + pam.string() + "' PNG8:'" + png.string() + "'"));
  const Bytes file = read_file(png);
  ASSERT_EQ(file[25], 3);
  // 8 * 4 * 3 = 96 bytes is one byte short of nothing but still too little. RGBA output needs 8 *
  // 4 * 4 = 128 bytes, so the first call fails and the second succeeds.
  EXPECT_FALSE(decode_image(file, std::nullopt, 8 * 4 * 3).has_value());
  EXPECT_TRUE(decode_image(file, std::nullopt, 8 * 4 * 4).has_value());
}

TEST(PngCodec, EncodesEveryIntegerTypeKeptForImageMagick) {
  REQUIRE_TOOL("convert");
  for (auto type : {ColorType::L8, ColorType::La8, ColorType::Rgb8, ColorType::Rgba8,
                    ColorType::L16, ColorType::La16, ColorType::Rgb16, ColorType::Rgba16}) {
    SCOPED_TRACE(color_type_name(type));
    Image src = pattern(W, H, type);
    // encode_png takes the pattern in each integer type as it is. The reference read then asks
    // ImageMagick for 8 or 16 bits, matching the source's sample size.
    auto png = encode_png(src);
    ASSERT_TRUE(png.has_value()) << png.error();
    // The numeric value of the colour type keeps each case's file apart.
    auto path = scratch(std::string("png_out_") + std::to_string(int(type)) + ".png");
    write_file(path, *png);
    expect_exact(src, as_type(magick_decode(path, bytes_per_sample(type) * 8), type));
    // Our own decoder gives the type back: the file holds the type, not a wider one.
    expect_exact(src, decode_file(path));
  }
}

TEST(PngCodec, RefusesFloatAndEmptyImages) {
  // Float images are refused. The error text must name both the format and the colour type.
  auto f = encode_png(pattern(4, 4, ColorType::Rgba32F));
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().find("PNG"), std::string::npos);
  EXPECT_NE(f.error().find("32-bit float RGBA"), std::string::npos);
  // A zero width is enough for the encoder to refuse the image.
  Image empty(0, 5, ColorType::Rgb8);
  EXPECT_FALSE(encode_png(empty).has_value());
}

TEST(JpegCodec, DecodesGreyAndColourLikeImageMagick) {
  REQUIRE_TOOL("convert");
  struct Case {
    ColorType type;
    const char* args;
  };
  // The cases cover grey, baseline colour, progressive (`-interlace JPEG`) and colour without
  // chroma subsampling (`-sampling-factor 1x1`).
  for (auto c :
       {Case{ColorType::L8, "-type Grayscale"}, Case{ColorType::Rgb8, ""},
        Case{ColorType::Rgb8, "-interlace JPEG"}, Case{ColorType::Rgb8, "-sampling-factor 1x1"}}) {
    SCOPED_TRACE(std::string(color_type_name(c.type)) + " " + c.args);
    auto pam = pattern_pam(c.type, "jpg_in");
    // Every case rewrites the same in.jpg, so each decode reads the file that case just wrote.
    auto jpg = scratch("in.jpg");
    ASSERT_TRUE(run(convert_cmd() + " '" + pam.string() + "' " + c.args + " -quality 90 '" +
                    jpg.string() + "'"));
    Image img = decode_file(jpg);
    ASSERT_EQ(img.type(), c.type);
    // Both decoders read the same lossy file, so their outputs may differ slightly. At most 1 is
    // allowed.
    EXPECT_LE(max_diff(as_type(magick_decode(jpg), c.type), img), 1);
  }
}

TEST(JpegCodec, ConvertsCmykToRgb) {
  REQUIRE_TOOL("convert");
  auto pam = pattern_pam(ColorType::Rgb8, "cmyk_src");
  auto jpg = scratch("cmyk.jpg");
  // ImageMagick writes a CMYK JPEG from an RGB pattern.
  ASSERT_TRUE(run(convert_cmd() + " '" + pam.string() + "' -colorspace CMYK -quality 95 '" +
                  jpg.string() + "'"));
  Image img = decode_file(jpg);
  ASSERT_EQ(img.type(), ColorType::Rgb8);
  // The reference is converted back to sRGB by ImageMagick, so both sides are RGB. They may differ
  // by 2. The PSNR check also ties the result to the original pattern, not just to the tool.
  Image ref = magick_decode(jpg, 8, "-colorspace sRGB");
  EXPECT_LE(max_diff(as_type(std::move(ref), ColorType::Rgb8), img), 2);
  EXPECT_GT(psnr8(pattern(W, H, ColorType::Rgb8), img), 30);
}

TEST(JpegCodec, EncodesAtTheGivenQuality) {
  REQUIRE_TOOL("convert");
  // Smooth colour: the pattern's one-pixel blue stripes are what 4:2:0 chroma cannot keep.
  Image src = pattern(W, H, ColorType::Rgb8);
  for (size_t i = 0; i < size_t(W) * H; ++i) src.data()[i * 3 + 2] = src.data()[i * 3];
  // Qualities 20 and 95 are encoded from the same source. The lower quality must give the smaller
  // file.
  auto low = encode_jpeg(src, 20), high = encode_jpeg(src, 95);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size(), high->size());
  auto path = scratch("out.jpg");
  write_file(path, *high);
  // The quality-95 file must be read by ImageMagick at over 30 dB PSNR against the smoothed
  // source.
  EXPECT_GT(psnr8(src, as_type(magick_decode(path), ColorType::Rgb8)), 30);

  // Grey stays grey; alpha is dropped and 16 bits become 8 without blending.
  auto grey = encode_jpeg(pattern(W, H, ColorType::La16), 90);
  ASSERT_TRUE(grey.has_value());
  Image back = *decode_image(*grey, std::nullopt);
  EXPECT_EQ(back.type(), ColorType::L8);
  // image_for_jpeg gives the image the encoder actually compresses, grey 8-bit without alpha. The
  // decoded file is judged against that, not against the La16 source.
  EXPECT_GT(psnr8(*image_for_jpeg(pattern(W, H, ColorType::La16)), back), 30);
}

TEST(JpegCodec, DefaultEncoderIsQuality75) {
  Image src = pattern(W, H, ColorType::Rgb8);
  // The default encoder's bytes must equal those of an explicit quality of 75.
  EXPECT_EQ(*encode_image(src, Format::Jpeg), *encode_jpeg(src, 75));
}

TEST(WebPCodec, DecodesCwebpLosslessFilesExactly) {
  REQUIRE_TOOL("cwebp");
  REQUIRE_TOOL("convert");
  for (auto type : {ColorType::Rgb8, ColorType::Rgba8}) {
    SCOPED_TRACE(color_type_name(type));
    auto pam = pattern_pam(type, "webp_src");
    auto png = scratch("webp_src.png"), webp = scratch("in.webp");
    // The pattern goes through a PNG because that is the form cwebp is given here.
    ASSERT_TRUE(run(convert_cmd() + " '" + pam.string() + "' '" + png.string() + "'"));
    // `-exact` keeps RGB values under fully transparent pixels. The pattern's alpha-0 columns
    // carry colour, so without it an exact comparison would fail.
    ASSERT_TRUE(
        run("cwebp -quiet -lossless -exact '" + png.string() + "' -o '" + webp.string() + "'"));
    expect_exact(pattern(W, H, type), decode_file(webp));
  }
}

TEST(WebPCodec, AnimationGivesItsFirstFrame) {
  REQUIRE_TOOL("img2webp");
  REQUIRE_TOOL("convert");
  Image first = pattern(W, H, ColorType::Rgba8);
  Image second = pattern(W, H, ColorType::Rgba8);
  // Inverting every byte also inverts alpha, so the first frame's transparent columns become
  // opaque in the second frame.
  for (auto& b : second.bytes()) b = uint8_t(255 - b);
  auto a = scratch("f1.pam"), b = scratch("f2.pam"), pa = scratch("f1.png"), pb = scratch("f2.png");
  write_file(a, to_pam(first));
  write_file(b, to_pam(second));
  ASSERT_TRUE(run(convert_cmd() + " '" + a.string() + "' '" + pa.string() + "'"));
  ASSERT_TRUE(run(convert_cmd() + " '" + b.string() + "' '" + pb.string() + "'"));
  auto anim = scratch("anim.webp");
  ASSERT_TRUE(run("img2webp -lossless '" + pa.string() + "' '" + pb.string() + "' -o '" +
                  anim.string() + "'"));
  Image img = decode_file(anim);
  ASSERT_EQ(img.type(), ColorType::Rgba8);
  // The animation decoder blends on a transparent canvas: compare the visible pixels.
  size_t diff = 0;
  // Only pixels that are visible in the first frame are compared. Transparent ones depend on how
  // the decoder blends.
  for (size_t i = 0; i < size_t(W) * H; ++i)
    if (first.data()[i * 4 + 3] != 0 &&
        std::memcmp(first.data() + i * 4, img.data() + i * 4, 4) != 0)
      ++diff;
  EXPECT_EQ(diff, 0u);
}

TEST(WebPCodec, EncodesLosslessKeepingColourUnderTransparency) {
  REQUIRE_TOOL("dwebp");
  struct Case {
    ColorType in, out;
  };
  for (auto c : {Case{ColorType::Rgba8, ColorType::Rgba8}, Case{ColorType::Rgb8, ColorType::Rgb8},
                 Case{ColorType::La16, ColorType::Rgba8}, Case{ColorType::L8, ColorType::Rgb8}}) {
    SCOPED_TRACE(color_type_name(c.in));
    Image src = pattern(W, H, c.in);
    auto webp = encode_image(src, Format::WebP);
    ASSERT_TRUE(webp.has_value()) << webp.error();
    auto path = scratch("out.webp"), pam = scratch("out.webp.pam");
    write_file(path, *webp);
    // dwebp writes the decoded WebP as PAM, which is parsed and then brought to the case's output
    // type.
    ASSERT_TRUE(run("dwebp -quiet '" + path.string() + "' -pam -o '" + pam.string() + "'"));
    Image expected = *convert(src, c.out);
    // The comparison covers every pixel, including alpha-0 ones, so colour under transparency must
    // survive the lossless encode.
    expect_exact(expected, as_type(parse_pnm(read_file(pam)), c.out));
  }
}

TEST(BmpCodec, DecodesImageMagickFiles) {
  REQUIRE_TOOL("convert");
  struct Case {
    ColorType type;
    const char* args;
  };
  for (auto c :
       {Case{ColorType::Rgb8, "-type TrueColor"}, Case{ColorType::Rgba8, "-type TrueColorAlpha"}}) {
    SCOPED_TRACE(color_type_name(c.type));
    auto pam = pattern_pam(c.type, "bmp_src");
    auto bmp = scratch("in.bmp");
    ASSERT_TRUE(
        run(convert_cmd() + " '" + pam.string() + "' " + c.args + " '" + bmp.string() + "'"));
    expect_exact(pattern(W, H, c.type), decode_file(bmp));
  }
}

TEST(BmpCodec, EncodesForImageMagick) {
  REQUIRE_TOOL("convert");
  struct Case {
    ColorType in, out;
  };
  // Grey inputs come back as colour, alpha is kept, and 16-bit RGB is written as 8-bit. The
  // expected image is the source converted to the output type.
  for (auto c : {Case{ColorType::Rgb8, ColorType::Rgb8}, Case{ColorType::Rgba8, ColorType::Rgba8},
                 Case{ColorType::L8, ColorType::Rgb8}, Case{ColorType::La8, ColorType::Rgba8},
                 Case{ColorType::Rgb16, ColorType::Rgb8}}) {
    SCOPED_TRACE(color_type_name(c.in));
    Image src = pattern(W, H, c.in);
    auto bmp = encode_image(src, Format::Bmp);
    ASSERT_TRUE(bmp.has_value()) << bmp.error();
    auto path = scratch("out.bmp");
    write_file(path, *bmp);
    expect_exact(*convert(src, c.out), as_type(magick_decode(path), c.out));
  }
}

TEST(TgaCodec, DecodesNetpbmFiles) {
  REQUIRE_TOOL("pamtotga");
  struct Case {
    ColorType type;
    const char* args;
  };
  // `-mono` writes grey and `-rgb` writes colour. Without `-norle` pamtotga writes run-length
  // data, so each layout is tested both compressed and raw.
  for (auto c : {Case{ColorType::L8, "-mono"}, Case{ColorType::L8, "-mono -norle"},
                 Case{ColorType::Rgb8, "-rgb"}, Case{ColorType::Rgb8, "-rgb -norle"},
                 Case{ColorType::Rgba8, "-rgb"}, Case{ColorType::Rgba8, "-rgb -norle"}}) {
    SCOPED_TRACE(std::string(color_type_name(c.type)) + " " + c.args);
    auto pam = pattern_pam(c.type, "tga_src");
    auto tga = scratch("in.tga");
    ASSERT_TRUE(run("pamtotga " + std::string(c.args) + " '" + pam.string() + "' > '" +
                    tga.string() + "'"));
    // TGA has no signature, so the extension hint is passed.
    expect_exact(pattern(W, H, c.type), decode_file(tga, "tga"));
  }
}

TEST(TgaCodec, EncodesForNetpbm) {
  REQUIRE_TOOL("tgatoppm");
  struct Case {
    ColorType in, out;
  };
  for (auto c : {Case{ColorType::Rgb8, ColorType::Rgb8}, Case{ColorType::Rgba8, ColorType::Rgba8},
                 Case{ColorType::L8, ColorType::L8}, Case{ColorType::La8, ColorType::Rgba8}}) {
    SCOPED_TRACE(color_type_name(c.in));
    Image src = pattern(W, H, c.in);
    auto tga = encode_image(src, Format::Tga);
    ASSERT_TRUE(tga.has_value()) << tga.error();
    auto path = scratch("out.tga"), ppm = scratch("out.ppm"), alpha = scratch("out_alpha.pgm");
    write_file(path, *tga);
    // tgatoppm writes colour to standard output and alpha to a separate PGM.
    ASSERT_TRUE(run("tgatoppm -alphaout='" + alpha.string() + "' '" + path.string() + "' > '" +
                    ppm.string() + "'"));
    Image expected = *convert(src, c.out);
    Image colour = parse_pnm(read_file(ppm));
    // Colour is compared as Rgb8 on both sides, so a grey TGA is checked even if the tool writes
    // PPM colour.
    EXPECT_EQ(
        max_diff(*convert(expected, ColorType::Rgb8), as_type(std::move(colour), ColorType::Rgb8)),
        0);
    // Only the RGBA output cases are checked here.
    if (has_alpha(c.out)) {
      Image a = parse_pnm(read_file(alpha));
      ASSERT_EQ(a.type(), ColorType::L8);
      // Each alpha byte must equal the fourth sample of the expected RGBA pixel.
      for (size_t i = 0; i < size_t(W) * H; ++i)
        ASSERT_EQ(a.data()[i], expected.data()[i * 4 + 3]) << i;
    }
  }
}

TEST(TgaCodec, HasNoSignatureSoOnlyItsExtensionNamesIt) {
  REQUIRE_TOOL("pamtotga");
  auto pam = pattern_pam(ColorType::Rgb8, "tga_ext");
  auto tga = scratch("ext.tga");
  ASSERT_TRUE(run("pamtotga -rgb '" + pam.string() + "' > '" + tga.string() + "'"));
  Bytes file = read_file(tga);
  // With an upper-case extension hint, the file decodes as TGA.
  EXPECT_TRUE(decode_image(file, "TGA").has_value());
  // Without a hint the same bytes cannot be identified, and decoding fails with that message.
  EXPECT_EQ(decode_image(file, std::nullopt).error(), "The image format could not be determined");
  // A file of another format named .tga is not taken for a TGA.
  Bytes text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l',
                'd', '!', '!', '!', '!', '!', '!', '!', '!', '!'};
  // Twenty bytes of text with a tga hint must still be rejected, so the hint does not force
  // acceptance.
  EXPECT_FALSE(decode_image(text, "tga").has_value());
}

TEST(HdrCodec, DecodesFloatRgbAndWritesItBack) {
  REQUIRE_TOOL("convert");
  auto pam = pattern_pam(ColorType::Rgb16, "hdr_src");
  auto hdr = scratch("in.hdr");
  // ImageMagick writes a Radiance file from the 16-bit pattern.
  ASSERT_TRUE(run(convert_cmd() + " '" + pam.string() + "' '" + hdr.string() + "'"));
  Image img = decode_file(hdr);
  ASSERT_EQ(img.type(), ColorType::Rgb32F);
  Image ref = pattern(W, H, ColorType::Rgb16);
  // RGBE keeps 8 bits of mantissa for the largest channel of a pixel.
  auto* f = reinterpret_cast<const float*>(img.data());
  // Each pixel's tolerance is a hundredth of its largest channel. For example, a maximum of 0.5
  // allows 0.005001. An 8-bit shared exponent mantissa keeps each channel within half a step of
  // 1/128 of that maximum.
  for (size_t p = 0; p < size_t(W) * H; ++p) {
    double mx = 0;
    for (int c = 0; c < 3; ++c) mx = std::max(mx, sample_at(ref, p * 3 + c) / 65535.0);
    for (int c = 0; c < 3; ++c)
      ASSERT_NEAR(f[p * 3 + c], sample_at(ref, p * 3 + c) / 65535.0, mx / 100 + 1e-6) << p;
  }

  // Values above 1 survive our writer and ImageMagick reads the file.
  for (size_t i = 0; i < size_t(W) * H * 3; i += 5) const_cast<float*>(f)[i] *= 4.0f;
  auto out = encode_image(img, Format::Hdr);
  ASSERT_TRUE(out.has_value()) << out.error();
  Image back = *decode_image(*out, std::nullopt);
  auto* g = reinterpret_cast<const float*>(back.data());
  for (size_t p = 0; p < size_t(W) * H; ++p) {
    // The tolerance is taken from the scaled values, so channels above 1 get proportionally wider
    // bounds.
    float mx = std::max({f[p * 3], f[p * 3 + 1], f[p * 3 + 2]});
    for (int c = 0; c < 3; ++c) ASSERT_NEAR(g[p * 3 + c], f[p * 3 + c], mx / 100 + 1e-6) << p;
  }
  auto path = scratch("out.hdr");
  write_file(path, *out);
  // Only the width read by ImageMagick is checked, which shows the tool accepts the file.
  EXPECT_EQ(magick_decode(path).width(), W);
}

TEST(HdrCodec, IntegerImagesAreWrittenScaledToOne) {
  Image src = pattern(W, H, ColorType::Rgba8);
  auto out = encode_image(src, Format::Hdr);
  ASSERT_TRUE(out.has_value());
  // Alpha is dropped and 8-bit samples are divided by 255. The decoded floats must be within 0.01
  // of that.
  Image back = *decode_image(*out, std::nullopt);
  ASSERT_EQ(back.type(), ColorType::Rgb32F);
  auto* g = reinterpret_cast<const float*>(back.data());
  for (size_t p = 0; p < size_t(W) * H; ++p)
    for (int c = 0; c < 3; ++c) ASSERT_NEAR(g[p * 3 + c], src.data()[p * 4 + c] / 255.0, 0.01);
}

TEST(BmpCodec, DecodesRunLengthEncodedFiles) {
  REQUIRE_TOOL("convert");
  auto pam = pattern_pam(ColorType::Rgb8, "rle_src");
  auto bmp = scratch("rle8.bmp");
  // BMP3 is used with a 64-colour palette and RLE compression.
  ASSERT_TRUE(run(convert_cmd() + " '" + pam.string() +
                  "' -colors 64 -type Palette -compress RLE bmp3:'" + bmp.string() + "'"));
  Bytes file = read_file(bmp);
  // Byte 30 is the compression field of the 40-byte info header: 14 file-header bytes plus 16 for
  // size, width, height, planes and bit count. 1 is RLE8.
  ASSERT_EQ(file[30], 1) << "ImageMagick did not write RLE8";
  Image img = decode_file(bmp);
  ASSERT_EQ(img.type(), ColorType::Rgb8);
  // Quantising to 64 colours changes pixels, so the reference is ImageMagick's decode of the file,
  // not the pattern.
  expect_exact(as_type(magick_decode(bmp), ColorType::Rgb8), img);
  // Damaged run-length data fails or decodes, never reads past the file.
  uint32_t seed = 99;
  // Each round keeps the 54 header bytes, truncates at a pseudo-random point past them, and then
  // overwrites four bytes past the header. The seed comes from a linear congruential step.
  for (int round = 0; round < 300; ++round) {
    Bytes bad(file.begin(), file.begin() + 54 + seed % (file.size() - 54));
    for (int k = 0; k < 4; ++k) {
      seed = seed * 1664525u + 1013904223u;
      bad[54 + seed % (bad.size() - 54)] = uint8_t(seed >> 24);
    }
    (void)decode_image(bad, std::nullopt);
  }

  // RLE4 by hand, 6 x 2, rows bottom-up: a run, a literal, a delta, end of line, end of picture.
  Bytes rle4 = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54 + 16 * 4, 0, 0, 0, 40, 0, 0,
                0,   6,   0, 0, 0, 2, 0, 0, 0, 1, 0,           4, 0, 2, 0,  0, 0};
  rle4.resize(54, 0);
  // Palette entries are stored blue, green, red, unused. Index 1 is red, 2 green, 3 blue and 0
  // black.
  const uint8_t pal[4][4] = {{0, 0, 0, 0}, {0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}};
  for (int i = 0; i < 16; ++i) rle4.insert(rle4.end(), pal[i % 4], pal[i % 4] + 4);
  // bottom row: a run of 1,2,1 then a literal 3,3,2; top row: 2 skipped, a run of 3,3
  rle4.insert(rle4.end(), {3, 0x12, 0, 3, 0x33, 0x20, 0, 0, 0, 2, 2, 0, 2, 0x33, 0, 1});
  auto img4 = decode_image(rle4, std::nullopt);
  ASSERT_TRUE(img4.has_value()) << img4.error();
  ASSERT_EQ(img4->type(), ColorType::Rgb8);
  const uint8_t red[3] = {255, 0, 0}, green[3] = {0, 255, 0}, blue[3] = {0, 0, 255},
                black[3] = {0, 0, 0};
  // `row(0)` is the top row. The bottom row holds the first decoded line, and the top row's unset
  // pixels stay index 0, black.
  const uint8_t* want[2][6] = {{black, black, blue, blue, black, black},
                               {red, green, red, blue, blue, green}};
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 6; ++x)
      EXPECT_EQ(std::memcmp(img4->row(y) + x * 3, want[y][x], 3), 0) << x << "," << y;
}

TEST(PngCodec, TransparentColourChunkBecomesAlpha) {
  REQUIRE_TOOL("pamtopng");
  struct Case {
    const char* name;
    std::string pnm, colour;
    ColorType type;
    std::vector<uint16_t> samples;  // the decoded samples, alpha included
  };
  const Case cases[] = {
      {"rgb8",
       std::string("P6\n3 1\n255\n\xff\x00\x00\x00\xff\x00\xff\x00\x00", 20),
       "red",
       ColorType::Rgba8,
       {255, 0, 0, 0, 0, 255, 0, 255, 255, 0, 0, 0}},
      {"grey8",
       std::string("P5\n3 1\n255\n\x10\x80\x10", 14),
       "rgb:10/10/10",
       ColorType::La8,
       {0x10, 0, 0x80, 255, 0x10, 0}},
      {"grey16",
       std::string("P5\n3 1\n65535\n\x10\x00\x80\x00\x10\x00", 19),
       "rgb:1000/1000/1000",
       ColorType::La16,
       {0x1000, 0, 0x8000, 65535, 0x1000, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pnm = scratch(std::string(c.name) + ".pnm"), png = scratch(std::string(c.name) + ".png");
    write_file(pnm, Bytes(c.pnm.begin(), c.pnm.end()));
    // `-transparent` makes pamtopng write a tRNS colour. Pixels equal to it must decode with alpha
    // 0, and all others fully opaque.
    ASSERT_TRUE(run("pamtopng -transparent=" + c.colour + " '" + pnm.string() + "' > '" +
                    png.string() + "'"));
    Image img = decode_file(png);
    ASSERT_EQ(img.type(), c.type);
    // Samples are compared one by one, alpha included, in the decoded colour type.
    for (size_t i = 0; i < c.samples.size(); ++i) EXPECT_EQ(sample_at(img, i), c.samples[i]) << i;
  }
}
