// JPEG decoding by rectangle: the pixels of every rectangle equal TurboJPEG's whole decode cut
// to the rectangle, for the samplings, scan layouts and colour spaces a camera or an editor
// writes, and the budget counts the coefficient buffer of progressive files.
#include <gtest/gtest.h>
#include <turbojpeg.h>

// jpeglib.h needs FILE and size_t declared first.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <memory>
#include <string>
#include <vector>

#include "imaging/io.h"
#include "test_support.h"

using namespace tessera::imaging;
using namespace tessera::imaging::testing;

namespace {

constexpr uint32_t W = 331, H = 263;  // neither side a multiple of an MCU

// A photograph-like source with sharp chroma edges (where smooth upsampling shows) and noise.
const fs::path& source_png() {
  static const fs::path p = [] {
    auto png = scratch("region_source.png");
    EXPECT_TRUE(run(convert_cmd() + " -size " + std::to_string(W) + "x" + std::to_string(H) +
                    " plasma:fractal -seed 7 \\( -size " + std::to_string(W) + "x" +
                    std::to_string(H) + " pattern:checkerboard -scale 300% \\) -compose " +
                    "difference -composite +noise Gaussian -attenuate 0.4 '" + png.string() + "'"));
    return png;
  }();
  return p;
}

struct Source {
  const char* name;
  const char* options;  // ImageMagick options for the JPEG
};

const Source kSources[] = {
    {"420", "-sampling-factor 2x2 -quality 85"},
    {"444", "-sampling-factor 1x1 -quality 92"},
    {"422", "-sampling-factor 2x1 -quality 85"},
    {"440", "-sampling-factor 1x2 -quality 85"},
    {"grey", "-colorspace Gray -quality 85"},
    {"progressive420", "-sampling-factor 2x2 -interlace Plane -quality 85"},
    {"progressive444", "-sampling-factor 1x1 -interlace Plane -quality 85"},
    {"progressive_grey", "-colorspace Gray -interlace Plane -quality 80"},
    {"cmyk", "-colorspace CMYK -quality 85"},
    // Written by libjpeg itself below: ImageMagick offers none of these.
    {"arithmetic", nullptr},
    {"restarts", nullptr},
    {"separate_scans", nullptr},
};

// The source's pixels, 8-bit RGB.
Image source_rgb() {
  auto pam = scratch("region_source.ppm");
  EXPECT_TRUE(
      run(convert_cmd() + " '" + source_png().string() + "' -depth 8 '" + pam.string() + "'"));
  return parse_pnm(read_file(pam));
}

// A 4:2:0 JPEG of the source through libjpeg's compressor: arithmetic coded, with a restart
// marker every three MCUs, or with one (sequential) scan per component.
Bytes libjpeg_file(const std::string& kind) {
  static const Image rgb = source_rgb();
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &mem, &len);
  c.image_width = rgb.width();
  c.image_height = rgb.height();
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  jpeg_scan_info scans[3];
  if (kind == "arithmetic") c.arith_code = TRUE;
  if (kind == "restarts") c.restart_interval = 3;
  if (kind == "separate_scans") {
    for (int i = 0; i < 3; ++i) scans[i] = jpeg_scan_info{1, {i}, 0, 63, 0, 0};
    c.scan_info = scans;
    c.num_scans = 3;
  }
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb.row(c.next_scanline));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(mem, mem + len);
  std::free(mem);
  return out;
}

Bytes make_jpeg(const Source& s) {
  if (!s.options) return libjpeg_file(s.name);
  auto jpg = scratch(std::string("region_") + s.name + ".jpg");
  if (!fs::exists(jpg)) {
    EXPECT_TRUE(run(convert_cmd() + " '" + source_png().string() + "' " + s.options + " '" +
                    jpg.string() + "'"))
        << s.name;
  }
  return read_file(jpg);
}

// TurboJPEG's decode of the whole file, as the decoder before the region decode gave it: grey,
// RGB, or for CMYK the ink values converted the same way.
Image turbo_decode(const Bytes& file) {
  std::unique_ptr<void, decltype(&tjDestroy)> h(tjInitDecompress(), &tjDestroy);
  int w = 0, hh = 0, sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(h.get(), file.data(), file.size(), &w, &hh, &sub, &cs), 0);
  const bool grey = cs == TJCS_GRAY, cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
  const int pf = grey ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
  std::vector<uint8_t> px(size_t(w) * hh * tjPixelSize[pf]);
  int rc = tjDecompress2(h.get(), file.data(), file.size(), px.data(), w, 0, hh, pf, 0);
  EXPECT_TRUE(rc == 0 || tjGetErrorCode(h.get()) == TJERR_WARNING) << tjGetErrorStr2(h.get());
  Image img(uint32_t(w), uint32_t(hh), grey ? ColorType::L8 : ColorType::Rgb8);
  if (!cmyk) {
    std::memcpy(img.data(), px.data(), img.size_bytes());
    return img;
  }
  for (size_t i = 0; i < size_t(w) * hh; ++i) {
    const uint8_t* s = &px[i * 4];  // ImageMagick writes Adobe (inverted) CMYK
    for (int c = 0; c < 3; ++c) img.data()[i * 3 + c] = uint8_t((s[c] * s[3] + 127) / 255);
  }
  return img;
}

struct Rectangle {
  int64_t x1, y1, x2, y2;
};

// Corners, edges, single pixels, MCU-aligned and unaligned offsets, thin strips, and
// rectangles that reach beyond the image.
const Rectangle kRects[] = {
    {0, 0, 1, 1},
    {W - 1, H - 1, W, H},
    {0, 0, W, 1},
    {0, H - 1, W, H},
    {16, 16, 32, 32},
    {15, 15, 17, 17},
    {37, 21, 87, 61},
    {100, 120, 300, 250},
    {170, 90, 171, 200},
    {0, 131, W, 132},
    {W - 40, 0, W, H},
    {1, 1, W - 1, H - 1},
    {63, 63, 65, 200},
    {200, 100, 275, 173},
    {-5, -7, 20, 30},
    {300, 250, W + 9, H + 4},
    {-100, 50, W + 100, 51},
};

void expect_same_pixels(const Image& whole, const ImagePart& part) {
  tessera::imaging::testing::expect_same_pixels(whole, part.image, part.x, part.y);
}

}  // namespace

TEST(JpegRegion, WholeDecodeIsTurboJpegs) {
  REQUIRE_TOOL("convert");
  for (const Source& s : kSources) {
    SCOPED_TRACE(s.name);
    const Bytes file = make_jpeg(s);
    auto ours = decode_image(file, "jpg");
    ASSERT_TRUE(ours) << ours.error();
    Image theirs = turbo_decode(file);
    ASSERT_EQ(ours->type(), theirs.type());
    ASSERT_EQ(ours->size_bytes(), theirs.size_bytes());
    EXPECT_EQ(std::memcmp(ours->data(), theirs.data(), ours->size_bytes()), 0);
  }
}

TEST(JpegRegion, EveryRectangleMatchesTheWholeDecode) {
  REQUIRE_TOOL("convert");
  for (const Source& s : kSources) {
    SCOPED_TRACE(s.name);
    const Bytes file = make_jpeg(s);
    const Image whole = turbo_decode(file);
    for (const Rectangle& r : kRects)
      expect_part_matches(whole, file, "jpg", r.x1, r.y1, r.x2, r.y2);
  }
}

TEST(JpegRegion, DamagedFilesGiveTheWholeDecodesRows) {
  REQUIRE_TOOL("convert");
  // Cut short: the decoder pads what is missing, progressive files are smoothed from the scans
  // that arrived, and the rows above the cut must come out as the whole decode gives them.
  for (const char* name : {"420", "progressive420", "progressive444"}) {
    SCOPED_TRACE(name);
    Bytes file =
        make_jpeg(*std::find_if(std::begin(kSources), std::end(kSources),
                                [&](const Source& s) { return std::string(s.name) == name; }));
    file.resize(file.size() * 3 / 5);
    const Image whole = turbo_decode(file);
    for (const Rectangle& r :
         {Rectangle{40, 30, 140, 90}, Rectangle{250, 10, 320, 200}, Rectangle{0, 200, 100, H}}) {
      auto part = decode_image_part(file, "jpg", r.x1, r.y1, r.x2, r.y2);
      ASSERT_TRUE(part) << part.error();
      expect_same_pixels(whole, *part);
    }
  }
}

TEST(JpegRegion, RectanglesThatCoverNoneOrAllOfTheImageDecodeItWhole) {
  REQUIRE_TOOL("convert");
  const Bytes file = make_jpeg(kSources[0]);
  for (const Rectangle& r :
       {Rectangle{0, 0, W, H}, Rectangle{-3, -3, W + 3, H + 3}, Rectangle{W + 5, 0, W + 15, 10},
        Rectangle{10, 10, 5, 20}, Rectangle{10, 10, 20, 10}}) {
    auto part = decode_image_part(file, "jpg", r.x1, r.y1, r.x2, r.y2);
    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ(part->x, 0u);
    EXPECT_EQ(part->y, 0u);
    EXPECT_EQ(part->image.width(), W);
    EXPECT_EQ(part->image.height(), H);
  }
}

TEST(JpegRegion, BudgetAdmitsByThePixelsAndTheCeilingCountsTheCoefficients) {
  REQUIRE_TOOL("convert");
  const uint64_t pixels = uint64_t(W) * H * 3;
  // Blocks of 8 x 8 two-byte coefficients over whole MCUs: 4:4:4 keeps three full planes.
  const uint64_t blocks444 = uint64_t((W + 7) / 8) * ((H + 7) / 8) * 3;
  struct Case {
    const char* name;
    uint64_t coefficients;
  };
  for (const Case& c : {Case{"444", 0}, Case{"progressive444", blocks444 * 128}}) {
    SCOPED_TRACE(c.name);
    const Bytes file =
        make_jpeg(*std::find_if(std::begin(kSources), std::end(kSources),
                                [&](const Source& s) { return s.name == std::string(c.name); }));
    {
      // Exactly the pixels: admitted, and the decoder's coefficients are claimed beside them.
      DecodeScope task;
      EXPECT_TRUE(decode_image(file, "jpg", pixels));
      EXPECT_EQ(task.reserved(), pixels + c.coefficients);
    }
    auto over = decode_image(file, "jpg", pixels - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Memory limit exceeded");
    // A rectangle of a file refused whole is refused too; a rectangle of one admitted decodes.
    auto part = decode_image_part(file, "jpg", 10, 10, 20, 20, pixels - 1);
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error(), "Memory limit exceeded");
    part = decode_image_part(file, "jpg", 10, 10, 20, 20, pixels);
    EXPECT_TRUE(part) << part.error();
  }
}

// A grey progressive file of side x side pixels written by hand: one DC scan, then `ac_scans`
// scans of the AC coefficients that hold nothing but end-of-block runs over the whole image.
namespace {

Bytes empty_scans_jpeg(uint32_t side, int ac_scans) {
  Bytes f = {0xFF, 0xD8};
  auto u16 = [&](uint32_t v) { f.push_back(uint8_t(v >> 8)), f.push_back(uint8_t(v)); };
  f.insert(f.end(), {0xFF, 0xDB, 0, 67, 0});  // quantisation table 0: all ones
  f.insert(f.end(), 64, 1);
  f.insert(f.end(), {0xFF, 0xC2, 0, 11, 8});  // progressive frame, one component
  u16(side), u16(side);
  f.insert(f.end(), {1, 1, 0x11, 0});
  // One code of one bit: DC difference 0, and the AC run EOB14 (2^14 blocks plus 14 bits).
  for (uint8_t table : {0x00, 0x10}) {
    f.insert(f.end(), {0xFF, 0xC4, 0, 20, table, 1});
    f.insert(f.end(), 15, 0);
    f.push_back(table ? 0xE0 : 0x00);
  }
  struct Bits {
    Bytes& out;
    uint32_t acc = 0;
    int n = 0;
    void put(uint32_t v, int bits) {
      for (int i = bits - 1; i >= 0; --i) {
        acc = acc << 1 | ((v >> i) & 1);
        if (++n == 8) flush_byte();
      }
    }
    void flush_byte() {
      out.push_back(uint8_t(acc));
      if (uint8_t(acc) == 0xFF) out.push_back(0);  // stuffed
      acc = 0, n = 0;
    }
    void end() {
      while (n) put(1, 1);
    }
  };
  const uint64_t blocks = uint64_t((side + 7) / 8) * ((side + 7) / 8);
  auto scan = [&](uint8_t table, uint8_t ss, uint8_t se) {
    f.insert(f.end(), {0xFF, 0xDA, 0, 8, 1, 1, table, ss, se, 0});
  };
  scan(0x00, 0, 0);
  {
    Bits bits{f};
    for (uint64_t b = 0; b < blocks; ++b) bits.put(0, 1);
    bits.end();
  }
  for (int k = 0; k < ac_scans; ++k) {
    scan(0x00, 1, 63);
    Bits bits{f};
    for (uint64_t left = blocks; left;) {
      const uint64_t run = std::min<uint64_t>(left, 32767);
      bits.put(0, 1);
      bits.put(uint32_t(run - 16384), 14);
      left -= run;
    }
    bits.end();
  }
  f.insert(f.end(), {0xFF, 0xD9});
  return f;
}

}  // namespace

TEST(JpegScans, EmptyScansOverALargeImageAreRefusedBeforeTheyAreDecoded) {
  // 12000 x 12000 in under 400 KB: each of its 499 scans would go over all 2.25 million blocks.
  const Bytes bomb = empty_scans_jpeg(12000, 499);
  ASSERT_LT(bomb.size(), 400u * 1024);
  const std::string refusal =
      "JPEG decoding failed: the file's scans would go over its image more than 64 times";
  auto whole = decode_image(bomb, "jpg");
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), refusal);
  auto part = decode_image_part(bomb, "jpg", 0, 0, 64, 64);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error(), refusal);
  // The same layout with the scans a real file has decodes (a grey image, all mid-grey).
  auto few = decode_image(empty_scans_jpeg(640, 5), "jpg");
  ASSERT_TRUE(few) << few.error();
  EXPECT_EQ(few->width(), 640u);
}

TEST(JpegScans, AFileCutOffInItsFirstScanIsRefusedBeforeItIsDecoded) {
  // 12000 x 12000 progressive: 2.25 million blocks whose first scan needs 281 KB at least; cut
  // to a few hundred bytes, it would otherwise have half a gigabyte allocated and cleared.
  Bytes cut = empty_scans_jpeg(12000, 0);
  cut.resize(400);
  auto whole = decode_image(cut, "jpg");
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), "JPEG decoding failed: the file is truncated");
  // Whole, the same file decodes.
  auto full = decode_image(empty_scans_jpeg(1200, 0), "jpg");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->width(), 1200u);
}

TEST(JpegScans, RealProgressivePhotographsLoad) {
  REQUIRE_TOOL("convert");
  // ImageMagick's progressive files, of a photograph-like source enlarged to 12 MP as well.
  for (const char* name : {"progressive420", "progressive444", "progressive_grey"}) {
    SCOPED_TRACE(name);
    const Bytes file =
        make_jpeg(*std::find_if(std::begin(kSources), std::end(kSources),
                                [&](const Source& s) { return s.name == std::string(name); }));
    EXPECT_TRUE(decode_image(file, "jpg"));
  }
  const auto big = scratch("progressive_big.jpg");
  ASSERT_TRUE(run(convert_cmd() + " '" + source_png().string() +
                  "' -resize 4000x3000! -interlace Plane -quality 90 '" + big.string() + "'"));
  auto im = decode_image(read_file(big), "jpg");
  ASSERT_TRUE(im) << im.error();
  EXPECT_EQ(im->width(), 4000u);
}
