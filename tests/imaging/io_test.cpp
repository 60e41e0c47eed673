// Recognition (content over extension), the load texts, the budget decided from the header,
// save-by-extension refusals, and damaged files of the adapters failing without crashing.
#include "imaging/io.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

using namespace tessera::imaging;
using namespace tessera::imaging::testing;

namespace {

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put32be(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put32le(Bytes& b, uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(uint8_t(v >> s));
}
void put16le(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

// Signature and IHDR only: nothing else of the file exists.
Bytes png_header(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  put32be(b, 13);
  size_t type_at = b.size();
  b.insert(b.end(), {'I', 'H', 'D', 'R'});
  put32be(b, w);
  put32be(b, h);
  b.insert(b.end(), {depth, colour, 0, 0, 0});
  put32be(b, crc32(b.data() + type_at, b.size() - type_at));
  return b;
}

// A BMP file header and BITMAPINFOHEADER (24-bit, uncompressed), no pixels.
Bytes bmp_header(int32_t w, int32_t h) {
  Bytes b = {'B', 'M'};
  put32le(b, 54);
  put32le(b, 0);
  put32le(b, 54);
  put32le(b, 40);
  put32le(b, uint32_t(w));
  put32le(b, uint32_t(h));
  put16le(b, 1);
  put16le(b, 24);
  for (int i = 0; i < 6; ++i) put32le(b, 0);
  return b;
}

Bytes small_png() {
  return *encode_png(pattern(5, 4, ColorType::Rgba8));
}

}  // namespace

TEST(Load, ContentDecidesOverTheExtension) {
  Bytes png = small_png();
  for (auto ext : {"jpg", "png", "xyz", "tga"}) {
    auto img = decode_image(png, ext);
    ASSERT_TRUE(img.has_value()) << ext;
    EXPECT_EQ(img->type(), ColorType::Rgba8);
    EXPECT_EQ(img->width(), 5u);
  }
  auto jpg = *encode_jpeg(pattern(6, 3, ColorType::L8), 90);
  auto img = decode_image(jpg, "png");
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->type(), ColorType::L8);
  EXPECT_EQ(detect_format(jpg, "png"), Format::Jpeg);
}

TEST(Load, UnknownContentFallsBackToTheExtensionOrFails) {
  Bytes text = {'n', 'o', 't', 'e', 's', '\n'};
  EXPECT_EQ(decode_image(text, "xyz").error(),
            "The file extension `.\"xyz\"` was not recognized as an image format");
  EXPECT_EQ(decode_image(text, "").error(),
            "The file extension `.\"\"` was not recognized as an image format");
  EXPECT_EQ(decode_image(text, std::nullopt).error(), "The image format could not be determined");
  EXPECT_EQ(read_image_size(text, std::nullopt).error(),
            "The image format could not be determined");
  // Known extension, content of no format: that format's decoder reports the fault.
  auto as_png = decode_image(text, "PNG");
  ASSERT_FALSE(as_png.has_value());
  EXPECT_NE(as_png.error().find("PNG"), std::string::npos) << as_png.error();
  // An empty file is content of no format too.
  EXPECT_EQ(decode_image({}, std::nullopt).error(), "The image format could not be determined");
  EXPECT_EQ(detect_format(text, "Jfif"), Format::Jpeg);
}

TEST(Load, MemoryLimitIsDecidedFromTheHeaderAlone) {
  struct Case {
    const char* what;
    Bytes file;
    uint32_t w, h;
  };
  const Case cases[] = {
      {"PNG RGBA8 12000x12000", png_header(12000, 12000, 8, 6), 12000, 12000},
      {"PNG L16 20000x20000", png_header(20000, 20000, 16, 0), 20000, 20000},
      {"BMP 20000x20000", bmp_header(20000, 20000), 20000, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto size = read_image_size(c.file, std::nullopt);
    ASSERT_TRUE(size.has_value()) << size.error();
    EXPECT_EQ(size->width, c.w);
    EXPECT_EQ(size->height, c.h);
    auto img = decode_image(c.file, std::nullopt);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error(), "Memory limit exceeded");
  }
  // Within the budget, the same header fails for its missing pixels instead.
  auto small = decode_image(png_header(100, 100, 8, 6), std::nullopt);
  ASSERT_FALSE(small.has_value());
  EXPECT_NE(small.error(), "Memory limit exceeded");
  auto small_bmp = decode_image(bmp_header(3000, 3000), std::nullopt);
  ASSERT_FALSE(small_bmp.has_value());
  EXPECT_EQ(small_bmp.error(), "BMP decoding failed: the file is truncated");
  // The budget counts the file's own colour type: 16-bit RGBA needs twice the bytes.
  EXPECT_EQ(
      decode_image(*encode_png(pattern(20, 20, ColorType::Rgba16)), std::nullopt, 3199).error(),
      "Memory limit exceeded");
  EXPECT_TRUE(decode_image(*encode_png(pattern(20, 20, ColorType::Rgba16)), std::nullopt, 3200)
                  .has_value());
}

TEST(Load, TheBudgetAdmitsByThePixelsAndTheWorkingCopiesAreClaimedBesideThem) {
  // A file whose pixels fit the budget decodes, whatever buffers of its own the decoder needs
  // first; those are claimed against the process-wide ceiling beside the pixels.
  const Image rgb = pattern(40, 30, ColorType::Rgb8);
  const uint64_t pixels = 40 * 30 * 3, count = 40 * 30;
  struct Case {
    Format format;
    uint64_t working;  // bytes the decoder may hold beside the image
  };
  const Case cases[] = {
      {Format::Png, 0},
      {Format::Jpeg, 0},  // baseline: a few rows at a time
      {Format::Qoi, 0},
      {Format::Pnm, 0},
      {Format::Bmp, 0},  // straight into the image
      {Format::Tga, 0},
      {Format::WebP, 4 * count},  // lossless: the whole picture as 32-bit ARGB
  };
  for (const Case& c : cases) {
    auto file = encode_image(rgb, c.format);
    ASSERT_TRUE(file) << file.error();
    SCOPED_TRACE(codec_for(c.format).name);
    std::optional<std::string_view> ext;  // TGA has no signature: its extension names it
    if (c.format == Format::Tga) ext = "tga";
    {
      DecodeScope task;
      auto fits = decode_image(*file, ext, pixels);
      ASSERT_TRUE(fits) << fits.error();
      EXPECT_EQ(fits->type(), ColorType::Rgb8);
      EXPECT_GE(task.reserved(), pixels);
      EXPECT_LE(task.reserved(), pixels + c.working);
    }
    auto over = decode_image(*file, ext, pixels - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Memory limit exceeded");
  }
}

TEST(Save, ExtensionSettlesAWritableFormatBeforeAnythingIsWritten) {
  EXPECT_EQ(writable_format("PNG"), Format::Png);
  EXPECT_EQ(writable_format("jpeg"), Format::Jpeg);
  EXPECT_EQ(writable_format("Tga"), Format::Tga);
  EXPECT_EQ(writable_format("hdr"), Format::Hdr);
  EXPECT_FALSE(writable_format(std::nullopt).has_value());
  EXPECT_EQ(writable_format("xyz").error(),
            "The file extension `.\"xyz\"` was not recognized as an image format");
  auto dds = writable_format("dds");
  ASSERT_FALSE(dds.has_value());
  EXPECT_NE(dds.error().find("DDS"), std::string::npos) << dds.error();
  // By extension, with the format's defaults: a JPEG at quality 75.
  Image img = pattern(9, 9, ColorType::Rgb8);
  EXPECT_EQ(*encode_for_extension(img, "JPG"), *encode_jpeg(img, 75));
  EXPECT_FALSE(encode_for_extension(img, "dds").has_value());
}

TEST(Damaged, TruncatedAndCorruptedFilesFailCleanly) {
  Image rgba = pattern(23, 17, ColorType::Rgba8);
  struct Case {
    const char* ext;
    Bytes file;
  };
  const Case cases[] = {
      {"png", *encode_png(pattern(23, 17, ColorType::Rgba16))},
      {"jpg", *encode_jpeg(pattern(23, 17, ColorType::Rgb8), 80)},
      {"webp", *encode_image(rgba, Format::WebP)},
      {"bmp", *encode_image(rgba, Format::Bmp)},
      {"tga", *encode_image(rgba, Format::Tga)},
      {"hdr", *encode_image(rgba, Format::Hdr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    ASSERT_TRUE(decode_image(c.file, c.ext).has_value());
    // Every prefix: either an error text or an image of the header's size, never a crash.
    for (size_t n = 0; n < c.file.size(); n += 1 + n / 16) {
      Bytes part(c.file.begin(), c.file.begin() + n);
      auto img = decode_image(part, c.ext);
      if (img)
        EXPECT_EQ(img->width(), 23u);
      else
        EXPECT_FALSE(img.error().empty());
      (void)read_image_size(part, c.ext);
    }
    // Bytes flipped through the file.
    uint32_t seed = 7;
    for (int round = 0; round < 200; ++round) {
      Bytes bad = c.file;
      for (int k = 0; k < 3; ++k) {
        seed = seed * 1664525u + 1013904223u;
        bad[seed % bad.size()] ^= uint8_t(1 + (seed >> 24) % 255);
      }
      auto img = decode_image(bad, c.ext, 1 << 20);
      if (!img) {
        EXPECT_FALSE(img.error().empty());
      }
    }
  }
}
