// Reduce: the size and quality tables, the output kinds, and the written files checked with
// independent tools (ImageMagick, libwebp's webpinfo and dwebp, poppler's pdfimages and pdfinfo,
// qpdf).
#include "commands/reduce.h"

#include "commands/records.h"
#include "imaging/formats.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace tessera::commands {
namespace {

namespace fs = std::filesystem;
using imaging::ColorType;
using imaging::Image;

// The standard output of a shell command, and its exit status.
std::pair<std::string, int> run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Runs of blanks become one blank, so that column layouts compare simply.
std::string squeeze(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tessera-reduce-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Image gradient(uint32_t w, uint32_t h, ColorType type) {
  Image img(w, h, type);
  const int ch = imaging::channels(type);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + size_t(x) * ch;
      p[0] = uint8_t(x * 255 / std::max(1u, w - 1));
      p[1] = uint8_t(y * 255 / std::max(1u, h - 1));
      p[2] = uint8_t((x + y) * 3);
      if (ch == 4) p[3] = uint8_t(x < w / 2 ? 255 : 0);
    }
  return img;
}

// ---- derived values ----

struct SizeCase {
  uint32_t w, h;
  float pct;
  uint32_t rw, rh;
  bool keep;
  std::optional<std::pair<uint32_t, uint32_t>> want;
};

TEST(ReduceTargetSize, Table) {
  using P = std::pair<uint32_t, uint32_t>;
  const SizeCase cases[] = {
      {1000, 600, 50, 0, 0, false, P{1500, 900}},
      {1000, 600, -50, 0, 0, false, P{500, 300}},
      {1000, 600, -100, 0, 0, false, P{1, 1}},
      {1000, 600, -250, 0, 0, false, P{1, 1}},
      {1000, 600, -50, 200, 100, true, P{500, 300}},  // the percentage alone counts
      {1001, 3, -50, 0, 0, false, P{501, 2}},         // 500.5 and 1.5 round away from zero
      {1000, 600, 1e30f, 0, 0, false, P{4294967295u, 4294967295u}},
      {1000, 333, 0, 500, 0, true, P{500, 167}},  // 166.5 rounds up
      {1000, 600, 0, 500, 0, false, P{500, 600}},
      {1000, 600, 0, 500, 200, false, P{500, 200}},
      {1000, 600, 0, 500, 200, true, P{500, 300}},  // keep_ratio ignores resize_h
      {1000, 2, 0, 10, 0, true, P{10, 1}},          // 0.02 rounds to 0, raised to 1
      {1000, 600, 0, 0, 300, false, std::nullopt},  // resize_h alone changes nothing
      {1000, 600, 0, 0, 300, true, std::nullopt},
      {1000, 600, 0, 0, 0, false, std::nullopt},
  };
  for (const SizeCase& c : cases) {
    auto got = reduce_target_size(c.w, c.h, c.pct, c.rw, c.rh, c.keep);
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " pct " << c.pct << " w " << c.rw
                                      << " h " << c.rh << " keep " << c.keep);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->width, c.want->first);
      EXPECT_EQ(got->height, c.want->second);
    }
  }
}

TEST(ReduceQuality, NinetyFiveMinusPercentAtLeastOne) {
  const std::pair<uint32_t, int> cases[] = {{0, 95}, {10, 85}, {50, 45}, {93, 2},
                                            {94, 1}, {95, 1},  {200, 1}, {4294967295u, 1}};
  for (auto [pct, q] : cases) EXPECT_EQ(reduce_quality(pct), q) << pct;
}

TEST(ReduceOutputKind, Table) {
  struct Case {
    const char *format, *src, *want;
  };
  for (Case c : {Case{"original", "C:\\p\\photo.JPG", "jpg"},
                 {"original", "/p/a.png", "png"},
                 {"original", "/p/photo", "jpg"},
                 {"original", "/p/.hidden", "jpg"},
                 {"original", "/p/name.", ""},
                 {"original", "/p/a.b/c", "jpg"},
                 {"original", "/p/..", "jpg"},
                 {"original", "/p/x.tar.GZ", "gz"},
                 {"Original", "/p/a.jpg", "original"},
                 {"JPEG", "/p/a.png", "jpeg"},
                 {"WebP", "/p/a.png", "webp"},
                 {"pdf", "/p/a.png", "pdf"}}) {
    EXPECT_EQ(reduce_output_kind(c.format, c.src), c.want) << c.format << " " << c.src;
  }
}

// ---- WebP ----

TEST(EncodeWebp, LossyWithAlphaDecodesWithLibwebpTools) {
  TempDir dir;
  const Image img = gradient(64, 48, ColorType::Rgba8);
  auto bytes = encode_webp_lossy(img, 80);
  ASSERT_TRUE(bytes) << bytes.error();
  write_bytes(dir.file("a.webp"), *bytes);
  auto [info, rc] = run("webpinfo '" + dir.file("a.webp") + "'");
  ASSERT_EQ(rc, 0) << info;
  EXPECT_NE(info.find("Width: 64"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 48"), std::string::npos) << info;
  EXPECT_NE(info.find("Format: Lossy"), std::string::npos) << info;
  EXPECT_NE(info.find("ALPH"), std::string::npos) << info;  // alpha kept, compressed
  // The transparent right half stays transparent.
  auto [pam, rc2] = run("dwebp -pam '" + dir.file("a.webp") + "' -o '" + dir.file("a.pam") + "'");
  ASSERT_EQ(rc2, 0) << pam;
  auto [alpha, rc3] = run("convert '" + dir.file("a.pam") +
                          "' -crop 16x48+48+0 -alpha extract -format '%[fx:maxima]' info:");
  EXPECT_EQ(alpha, "0");
}

TEST(EncodeWebp, QualityChangesTheFileSize) {
  std::mt19937 rng(1);
  Image img(96, 96, ColorType::Rgba8);
  for (auto& b : img.bytes()) b = uint8_t(rng());
  auto low = encode_webp_lossy(img, 5), high = encode_webp_lossy(img, 95);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size() * 4, high->size() * 3);
}

TEST(EncodeWebp, SideAbove16383Fails) {
  const Image img(16384, 1, ColorType::Rgba8);
  std::memset(const_cast<uint8_t*>(img.data()), 0, img.size_bytes());
  auto r = encode_webp_lossy(img, 80);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("16383"), std::string::npos) << r.error();
}

// ---- PDF ----

TEST(EncodePdf, OnePageTheImageFillsCheckedWithPopplerAndQpdf) {
  TempDir dir;
  const Image img = gradient(720, 360, ColorType::Rgb8);
  auto bytes = encode_pdf(img);
  ASSERT_TRUE(bytes) << bytes.error();
  const std::string pdf = dir.file("a.pdf");
  write_bytes(pdf, *bytes);

  auto [check, rc] = run("qpdf --check '" + pdf + "'");
  EXPECT_EQ(rc, 0) << check;
  EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;

  auto [info_raw, rc2] = run("pdfinfo '" + pdf + "'");
  ASSERT_EQ(rc2, 0) << info_raw;
  const std::string info = squeeze(info_raw);
  EXPECT_NE(info.find("Title: Image\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Pages: 1\n"), std::string::npos) << info;
  // 720 x 360 points: 254 x 127 mm.
  EXPECT_NE(info.find("Page size: 720 x 360 pts"), std::string::npos) << info;

  auto [list_raw, rc3] = run("pdfimages -list '" + pdf + "'");
  ASSERT_EQ(rc3, 0) << list_raw;
  const std::string list = squeeze(list_raw);
  // page num type width height color comp bpc enc interp object ID x-ppi y-ppi
  EXPECT_NE(list.find(" 1 0 image 720 360 rgb 3 8 image yes "), std::string::npos) << list;
  EXPECT_NE(list.find(" 72 72 "), std::string::npos) << list;  // one pixel per point

  // The raw image stream holds the pixels unfiltered, and the layer is there.
  auto [json, rc4] = run("qpdf --json=1 --json-key=objects '" + pdf + "'");
  ASSERT_EQ(rc4, 0);
  EXPECT_EQ(json.find("/Filter"), std::string::npos);
  EXPECT_NE(json.find("Layer 1"), std::string::npos);
  EXPECT_NE(json.find("/OCProperties"), std::string::npos);
  EXPECT_EQ(json.find("/BBox"), std::string::npos);
}

TEST(EncodePdf, PixelsComeBackExactly) {
  TempDir dir;
  const Image img = gradient(37, 23, ColorType::Rgb8);
  auto bytes = encode_pdf(img);
  ASSERT_TRUE(bytes);
  write_bytes(dir.file("a.pdf"), *bytes);
  auto [out, rc] = run("cd '" + dir.file("") + "' && pdfimages a.pdf img");
  ASSERT_EQ(rc, 0) << out;
  // pdfimages writes an uncompressed RGB image as PPM.
  std::ifstream f(dir.file("img-000.ppm"), std::ios::binary);
  std::string header;
  int w, h, maxval;
  f >> header >> w >> h >> maxval;
  f.get();
  ASSERT_EQ(header, "P6");
  ASSERT_EQ(w, 37);
  ASSERT_EQ(h, 23);
  std::vector<uint8_t> px(img.size_bytes());
  f.read(reinterpret_cast<char*>(px.data()), std::streamsize(px.size()));
  EXPECT_EQ(0, std::memcmp(px.data(), img.data(), px.size()));
}

TEST(ErrorTexts, OsAndPdfWriter) {
  EXPECT_EQ(io_error_text(std::error_code(ENOSPC, std::generic_category())),
            "No space left on device (os error 28)");
  EXPECT_EQ(io_error_text(std::error_code(EACCES, std::generic_category())),
            "Permission denied (os error 13)");
  EXPECT_EQ(pdf_error_text(std::runtime_error("a.pdf: write failed")), "a.pdf: write failed");
}

}  // namespace
}  // namespace tessera::commands

namespace tessera::commands {
namespace {

// ---- whole tasks, on files made by ImageMagick ----

class ReduceOne : public ::testing::Test {
 protected:
  void SetUp() override {
    // 120 x 80 RGBA: a gradient, the right half fully transparent.
    auto [out, rc] =
        run("convert -size 120x80 gradient:'#ff2000-#0040ff' \\( -size 60x80 "
            "xc:white -size 60x80 xc:black +append \\) -alpha off "
            "-compose CopyOpacity -composite -define png:color-type=6 '" +
            dir.file("src.png") + "'");
    ASSERT_EQ(rc, 0) << out;
    std::tie(out, rc) = run("cp '" + dir.file("src.png") + "' '" + dir.file("photo") + "'");
    ASSERT_EQ(rc, 0);
    std::tie(out, rc) =
        run("convert -size 90x60 gradient:red-blue -quality 95 '" + dir.file("src.JPG") + "'");
    ASSERT_EQ(rc, 0) << out;
  }
  ReduceTask task(const std::string& src, const std::string& save, const std::string& format) {
    ReduceTask t;
    t.src_path = dir.file(src);
    t.save_path = dir.file(save);
    t.output_format = format;
    return t;
  }
  // "FORMAT WxH" of a file as ImageMagick reads it.
  std::string identify(const std::string& name, const std::string& extra = "") {
    return run("identify -format '%m %wx%h" + extra + "' '" + dir.file(name) + "'").first;
  }
  std::string head(const std::string& name, size_t n) {
    std::ifstream f(dir.file(name), std::ios::binary);
    std::string s(n, '\0');
    f.read(s.data(), std::streamsize(n));
    s.resize(size_t(f.gcount()));
    return s;
  }
  TempDir dir;
};

TEST_F(ReduceOne, EachOutputKind) {
  struct Case {
    const char *src, *save, *format;
    float pct;
    uint32_t quality_pct;
    const char* want;  // identify's format and size, and for JPEG the estimated quality
  };
  const Case cases[] = {
      {"src.png", "a.jpg", "jpeg", -50, 10, "JPEG 60x40 85"},
      {"src.png", "b.jpg", "JPG", 0, 0, "JPEG 120x80 95"},
      {"src.png", "c.jpg", "jpg", 0, 200, "JPEG 120x80 1"},
      {"src.JPG", "d.jpg", "original", 0, 50, "JPEG 90x60 45"},  // the source's JPG
      {"photo", "e.png", "original", 0, 30, "JPEG 120x80 65"},   // no extension: JPEG
      {"src.png", "f.png", "png", 50, 10, "PNG 180x120"},
      {"src.png", "g.png", "original", 0, 10, "PNG 120x80"},
      {"src.png", "h.png", "Original", 0, 10, "PNG 120x80"},  // not the keyword
      {"src.png", "i.jpg", "png", 0, 80, "JPEG 120x80 75"},   // by extension, default quality
      {"src.png", "j.bmp", "bmp", -25, 0, "BMP 90x60"},
      {"src.png", "k.tif", "tiff", 0, 0, "TIFF 120x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.save) + " " + c.format);
    ReduceTask t = task(c.src, c.save, c.format);
    t.resize_pct = c.pct;
    t.quality_pct = c.quality_pct;
    ASSERT_TRUE(reduce_one(t));
    const std::string want = c.want;
    const bool jpeg = want.starts_with("JPEG");
    EXPECT_EQ(identify(c.save, jpeg ? " %Q" : ""), want);
  }
  // JPEG data in e.png despite its name; a PNG with alpha kept for g.png.
  EXPECT_EQ(head("e.png", 2), "\xff\xd8");
  EXPECT_EQ(identify("g.png", " %A"), "PNG 120x80 True");
}

TEST_F(ReduceOne, JpegDropsAlphaKeepingTheStoredColour) {
  ReduceTask t = task("src.png", "a.jpg", "jpg");
  ASSERT_TRUE(reduce_one(t));
  // The transparent right half keeps its gradient colours: far from black.
  auto [mean, rc] =
      run("convert '" + dir.file("a.jpg") + "' -crop 30x80+90+0 -format '%[fx:mean]' info:");
  EXPECT_GT(std::stod(mean), 0.2);
}

TEST_F(ReduceOne, WebpLossyAtQuality) {
  ReduceTask t = task("src.png", "a.webp", "WebP");
  t.resize_w = 50;
  t.keep_ratio = true;
  ASSERT_TRUE(reduce_one(t));
  auto [info, rc] = run("webpinfo '" + dir.file("a.webp") + "'");
  ASSERT_EQ(rc, 0) << info;
  EXPECT_NE(info.find("Width: 50"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 33"), std::string::npos) << info;  // 33.3
  EXPECT_NE(info.find("Format: Lossy"), std::string::npos) << info;
}

TEST_F(ReduceOne, PdfPageFromResizedImage) {
  ReduceTask t = task("src.png", "sub/dir/a.pdf", "pdf");  // missing folders are created
  t.resize_w = 72;
  t.resize_h = 36;
  ASSERT_TRUE(reduce_one(t));
  auto [list, rc] = run("pdfimages -list '" + dir.file("sub/dir/a.pdf") + "'");
  ASSERT_EQ(rc, 0) << list;
  EXPECT_NE(squeeze(list).find(" 1 0 image 72 36 rgb 3 8 image yes "), std::string::npos) << list;
  auto [check, rc2] = run("qpdf --check '" + dir.file("sub/dir/a.pdf") + "'");
  EXPECT_EQ(rc2, 0) << check;
}

TEST_F(ReduceOne, ReplacesTheSourceItself) {
  ReduceTask t = task("src.png", "src.png", "original");
  t.resize_pct = -50;
  ASSERT_TRUE(reduce_one(t));
  EXPECT_EQ(identify("src.png"), "PNG 60x40");
}

TEST_F(ReduceOne, FailuresLeaveExistingFilesWhole) {
  // An existing target that each failing task would have replaced.
  const std::string keep = "precious content";
  auto put = [&](const std::string& name) {
    std::ofstream(dir.file(name), std::ios::binary) << keep;
  };
  auto intact = [&](const std::string& name) {
    std::ifstream f(dir.file(name), std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    return s == keep;
  };
  put("out.jpg");
  EXPECT_FALSE(reduce_one(task("missing.png", "out.jpg", "jpg")));
  EXPECT_TRUE(intact("out.jpg"));

  put("out.xyz");  // an extension that names no format the library writes
  EXPECT_FALSE(reduce_one(task("src.png", "out.xyz", "png")));
  EXPECT_TRUE(intact("out.xyz"));
  put("out.dds");  // read, never written
  EXPECT_FALSE(reduce_one(task("src.png", "out.dds", "original")));
  EXPECT_TRUE(intact("out.dds"));

  put("wide.webp");  // libwebp refuses a side above 16,383
  ReduceTask wide = task("src.png", "wide.webp", "webp");
  wide.resize_w = 16384;
  wide.resize_h = 2;
  EXPECT_FALSE(reduce_one(wide));
  EXPECT_TRUE(intact("wide.webp"));

  // The source itself as the target: a failed write must not destroy it.
  ReduceTask self = task("src.png", "src.png", "png");
  self.resize_pct = 1e9f;  // far too large to allocate: refused, no crash
  EXPECT_FALSE(reduce_one(self));
  EXPECT_EQ(identify("src.png"), "PNG 120x80");

  // A save path that is a folder, and one below a file.
  fs::create_directory(dir.file("folder.png"));
  EXPECT_FALSE(reduce_one(task("src.png", "folder.png", "png")));
  EXPECT_TRUE(fs::is_directory(dir.file("folder.png")));
  EXPECT_TRUE(fs::is_empty(dir.file("folder.png")));
  EXPECT_FALSE(reduce_one(task("src.png", "out.jpg/x.jpg", "jpg")));
  EXPECT_TRUE(intact("out.jpg"));

  // Nothing but the expected files is left behind (no temporary files).
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir.file(""))) (void)e, ++n;
  EXPECT_EQ(n, 8u);  // src.png, photo, src.JPG, out.jpg, out.xyz, out.dds, wide.webp, folder.png
}

}  // namespace
}  // namespace tessera::commands

namespace tessera::commands {
namespace {

TEST_F(ReduceOne, TargetsTheWriterCannotHoldFailWithItsTextBeforeTheResize) {
  struct Case {
    const char *src, *save, *format;
    float pct;
    uint32_t rw, rh;
    bool keep;
    const char* want;
  };
  // Most targets here are also far beyond what a resize would be allowed to allocate: the
  // writer's text shows that its limit was asked first. src.png is 120 x 80, src.JPG 90 x 60.
  const Case cases[] = {
      {"src.png", "a.webp", "webp", 0, 40000, 0, true,
       "WebP: the picture is too large (at most 16383 pixels on each side)"},
      {"src.png", "b.webp", "WEBP", 0, 100, 16384, false,
       "WebP: the picture is too large (at most 16383 pixels on each side)"},
      {"src.png", "c.jpg", "jpeg", 0, 70000, 0, true,
       "JPEG cannot hold an image wider or higher than 65535 pixels"},
      {"src.JPG", "d.jpg", "original", 100000, 0, 0, false,
       "JPEG cannot hold an image wider or higher than 65535 pixels"},
      {"src.png", "e.gif", "png", 0, 70000, 0, true,
       "Cannot write GIF: sides are limited to 65535 pixels"},
      {"src.png", "f.ico", "png", 0, 257, 0, false,
       "Cannot write ICO: an icon is at most 256 x 256 pixels, this image is 257 x 80"},
      {"src.png", "g.tga", "png", 0, 70000, 0, true,
       "TGA cannot hold an image wider or higher than 65535 pixels"},
      {"src.png", "h.qoi", "png", 0, 40000, 40000, false,
       "Cannot write QOI: images are limited to 400 million pixels"},
      {"src.png", "i.webp", "original", 0, 40000, 0, true,
       "WebP cannot hold an image wider or higher than 16383 pixels"},
      {"src.png", "j.bmp", "png", 0, 600000000, 0, true, "BMP cannot hold an image this large"},
      {"src.png", "k.dds", "png", 0, 70000, 0, true, "DDS images can be read but not written"},
      {"src.png", "m.avif", "png", 0, 70000, 0, true,
       "AVIF encoding failed: Encoding of color planes failed (aom_codec_enc_init() failed: "
       "Invalid parameter: g_w out of range [1..65536])"},
      {"src.png", "l.xyz", "png", 0, 70000, 0, true,
       "The file extension `.\"xyz\"` was not recognized as an image format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save);
    ReduceTask t = task(c.src, c.save, c.format);
    t.resize_pct = c.pct;
    t.resize_w = c.rw;
    t.resize_h = c.rh;
    t.keep_ratio = c.keep;
    auto r = reduce_task(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_FALSE(fs::exists(dir.file(c.save)));
  }
  // The folder of the save path is made as it would be for a task failing in its writer.
  ReduceTask t = task("src.png", "new/dir/x.ico", "png");
  t.resize_w = 300;
  EXPECT_FALSE(reduce_one(t));
  EXPECT_TRUE(fs::is_directory(dir.file("new/dir")));
  // At the limits themselves the writers take the result.
  t = task("src.png", "ok.ico", "png");
  t.resize_w = 256;
  t.resize_h = 256;
  EXPECT_TRUE(reduce_task(t));
  t = task("src.png", "ok.webp", "webp");
  t.resize_w = 16383;
  t.resize_h = 3;
  EXPECT_TRUE(reduce_task(t));
}

TEST_F(ReduceOne, GivesBackEveryMemoryClaimWhenItEnds) {
  const uint64_t before = imaging::decode_memory_claimed();
  ReduceTask t = task("src.JPG", "a.png", "png");
  t.resize_pct = 50;
  EXPECT_TRUE(reduce_one(t));
  EXPECT_TRUE(reduce_one(task("src.png", "b.pdf", "pdf")));
  EXPECT_FALSE(reduce_one(task("src.png", "c.xyz", "png")));
  EXPECT_EQ(imaging::decode_memory_claimed(), before);
}

}  // namespace
}  // namespace tessera::commands

namespace tessera::commands {
namespace {

// Spins, without a clock, until a claim waits for room or `done` is set; true when one waits.
bool a_claim_waits(const std::atomic<bool>& done) {
  while (imaging::decode_claims_waiting() == 0) {
    if (done) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(ReduceOne, ATaskWaitsForRoomForItsResizeTargetAndEncoderBeforeItDecodes) {
  // The 120 x 80 source fits beside what another task holds; its 1200 x 800 result, the
  // conversion and the encoder's memory do not. The task must wait with nothing held instead of
  // taking them beyond the ceiling once it holds its decode.
  for (const char* format : {"webp", "jpg", "png", "pdf"}) {
    SCOPED_TRACE(format);
    imaging::set_decode_ceiling(4'000'000);
    const uint64_t before = imaging::decode_memory_claimed();
    std::optional<imaging::DecodeClaim> other(std::in_place, 1'000'000);
    ReduceTask t = task("src.png", std::string("big.") + format, format);
    t.resize_w = 1200;
    t.resize_h = 800;
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread worker([&] {
      ok = reduce_one(t);
      done = true;
    });
    const bool waited = a_claim_waits(done);
    other.reset();
    worker.join();
    imaging::set_decode_ceiling(0);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(fs::exists(t.save_path));
    EXPECT_EQ(imaging::decode_memory_claimed(), before);
  }
}

}  // namespace
}  // namespace tessera::commands
