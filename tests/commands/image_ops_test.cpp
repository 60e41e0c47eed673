// The shared helpers: output names, size texts, the preview fit, loading and saving files.
#include "commands/image_ops/image_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "imaging/io.h"
#include "platform/base64.h"
#include "platform/path.h"
#include "test_images.h"

namespace tessera::commands {
namespace {

using imaging::ColorType;
using imaging::Image;
using namespace testing;

// The name that a kept output of `path` takes, written as the jobs write it; the file is
// removed again, so that only the files a test makes hold names.
std::string kept_name(const std::string& path) {
  FreeOutputNames names;
  const uint8_t byte = 1;
  auto written = write_output_file(path, {&byte, 1}, &names);
  if (!written) return "failed: " + written.error();
  if (!names.written()) return "no name";
  std::string native = *names.written();
  std::replace(native.begin(), native.end(), '\\', '/');
  fs::remove(native);
  return *names.written();
}

TEST(UniqueOutputPath, DigitCycleBesideTheExistingFile) {
  ScratchDir dir;
  const std::string p = dir.path();
  // Nothing there: the path unchanged, separators as given.
  EXPECT_EQ(kept_name(p + "\\a.png"), p + "\\a.png");
  write_text(dir / "a.png", "x");
  EXPECT_EQ(kept_name(p + "\\a.png"), p + "/a_1.png");
  for (int i = 1; i <= 4; ++i) write_text(dir / ("a_" + std::to_string(i) + ".png"), "x");
  EXPECT_EQ(kept_name(p + "\\a.png"), p + "/a_5.png");
  write_text(dir / "img9.jpg", "x");
  EXPECT_EQ(kept_name(p + "/img9.jpg"), p + "/img0.jpg");
  write_text(dir / "README", "x");
  EXPECT_EQ(kept_name(p + "/README"), p + "/README_1");
  write_text(dir / "dot.", "x");
  EXPECT_EQ(kept_name(p + "/dot."), p + "/dot_1");
  // A name held by anything counts as taken: a folder, a dangling link.
  fs::create_directory(dir / "b.png");
  fs::create_symlink(dir / "nowhere.png", dir / "b_1.png");
  EXPECT_EQ(kept_name(p + "/b.png"), p + "/b_2.png");
  EXPECT_FALSE(fs::exists(dir / "nowhere.png"));
}

TEST(UniqueOutputPath, SearchGoesOnAfterTheDigitCycle) {
  ScratchDir dir;
  write_text(dir / "photo.png", "x");
  for (int d = 0; d <= 9; ++d) write_text(dir / ("photo_" + std::to_string(d) + ".png"), "x");
  EXPECT_EQ(kept_name(dir / "photo.png"), dir / "photo_10.png");
  write_text(dir / "photo_10.png", "x");
  EXPECT_EQ(kept_name(dir / "photo.png"), dir / "photo_11.png");
  for (int d = 0; d <= 9; ++d) write_text(dir / ("img" + std::to_string(d) + ".png"), "x");
  EXPECT_EQ(kept_name(dir / "img5.png"), dir / "img5_1.png");
  fs::remove(dir / "img4.png");  // the last of img5's digit cycle comes before the further names
  EXPECT_EQ(kept_name(dir / "img5.png"), dir / "img4.png");
  // Camera-numbered files: DSC_0011's whole digit cycle is taken by its neighbours.
  for (int n = 1; n <= 30; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "DSC_%04d.jpg", n);
    write_text(dir / name, "x");
  }
  EXPECT_EQ(kept_name(dir / "DSC_0011.jpg"), dir / "DSC_0011_1.jpg");
  EXPECT_EQ(kept_name(dir / "DSC_0001.jpg"), dir / "DSC_0000.jpg");
}

TEST(UniqueOutputPath, EndsWhenEveryNameIsHeldOrATakeFails) {
  std::vector<std::string> tried;
  auto held = unique_output_path("/p/photo.png", [&](const std::string& name) -> Result<bool> {
    tried.push_back(name);
    return false;
  });
  EXPECT_EQ(held.error(), "File exists (os error 17)");
  ASSERT_EQ(tried.size(), 1 + 10 + OutputNameSeries::kMaxNameCounter - 9);
  EXPECT_EQ(tried.front(), "/p/photo.png");
  EXPECT_EQ(tried.back(), "/p/photo_9999.png");
  tried.clear();
  auto stopped = unique_output_path("/p/photo.png", [&](const std::string& name) -> Result<bool> {
    tried.push_back(name);
    if (tried.size() == 3) return fail("No space left on device (os error 28)");
    return false;
  });
  EXPECT_EQ(stopped.error(), "No space left on device (os error 28)");
  EXPECT_EQ(tried.size(), 3u);
}

TEST(OutputNameSeries, DigitCycleThenFurtherNamesUpToTheBound) {
  struct Case {
    const char* path;
    std::vector<std::string> first;  // the first names of the series
    size_t count;                    // how many names it has
    const char* last;
  };
  const size_t further = OutputNameSeries::kMaxNameCounter;
  const Case cases[] = {
      {"C:\\p\\photo.png",
       {"C:\\p/photo_1.png", "C:\\p/photo_2.png"},
       10 + further - 9,
       "C:\\p/photo_9999.png"},
      {"/p/img5.jpg", {"/p/img6.jpg", "/p/img7.jpg"}, 9 + further, "/p/img5_9999.jpg"},
      {"/p/README", {"/p/README_1", "/p/README_2"}, 10 + further - 9, "/p/README_9999"},
      {"a.png", {"a_1.png", "a_2.png"}, 10 + further - 9, "a_9999.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    OutputNameSeries series(c.path);
    std::vector<std::string> names;
    while (auto n = series.next()) names.push_back(*n);
    ASSERT_EQ(names.size(), c.count);
    EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), names.begin()));
    EXPECT_EQ(names.back(), c.last);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    EXPECT_FALSE(series.next());
  }
  // The digit cycle ends before the further names begin.
  OutputNameSeries photo("/p/photo.png");
  for (int i = 0; i < 9; ++i) photo.next();
  EXPECT_EQ(photo.next(), "/p/photo_0.png");
  EXPECT_EQ(photo.next(), "/p/photo_10.png");
  OutputNameSeries dsc("/p/DSC_0011.jpg");
  for (int i = 0; i < 8; ++i) dsc.next();
  EXPECT_EQ(dsc.next(), "/p/DSC_0010.jpg");
  EXPECT_EQ(dsc.next(), "/p/DSC_0011_1.jpg");
}

TEST(UniqueOutputPath, BareNameStaysInItsFolder) {
  ScratchDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  write_text("a.png", "x");
  auto name = kept_name("a.png");
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(name, "a_1.png");
}

// A grey PNM of `w` x `h` whose raster is a hole: any size costs no disk.
void write_sparse_pgm(const std::string& path, uint32_t w, uint32_t h) {
  const std::string header = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  write_text(path, header);
  fs::resize_file(path, header.size() + uint64_t(w) * h);
}

// A file that another process shrinks after it was opened: the read comes up short and the call
// fails with a text; nothing touches memory past the file's new end (a mapping would end the
// process with SIGBUS there).
TEST(FileContents, AFileShrunkAfterItWasOpenedFailsWithAText) {
  ScratchDir dir;
  write_sparse_pgm(dir / "big.pgm", 8192, 8200);  // above the size read into the kept buffer
  std::string tiff_path = dir / "dir-at-end.tif";
  {
    auto tiff = imaging::encode_image(pattern(64, 64, ColorType::Rgb8), imaging::Format::Tiff);
    ASSERT_TRUE(tiff);
    uint32_t ifd = 0;
    std::memcpy(&ifd, tiff->data() + 4, 4);  // little-endian: the first directory's offset
    ASSERT_GT(ifd, 4096u);
    std::ofstream(tiff_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(tiff->data()), std::streamsize(tiff->size()));
  }
  // A text header with a long comment: the size lies beyond the first read.
  write_text(dir / "long.pgm",
             "P2\n# " + std::string(6000, 'x') + "\n4 4\n255\n" + std::string(2000, '0') + "\n");
  struct Case {
    const char* name;
    bool header_only;
    std::string text_starts;  // of the failure, or the size read
  };
  const Case cases[] = {
      {"big.pgm", false, std::string(kFileChangedText)},
      {"big.pgm", true, "read 8192 x 8200"},  // the header lies in what is left
      {"dir-at-end.tif", true, "TIFF decoding failed"},
      {"long.pgm", true, std::string(kFileChangedText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.header_only ? " header" : " load"));
    const std::string path = dir / c.name;
    const auto size = fs::file_size(path);
    auto file = platform::ReadableFile::open(path);
    ASSERT_TRUE(file);
    fs::resize_file(path, 4096);
    std::string text;
    if (c.header_only) {
      auto r = read_header_size(*file, platform::extension(path));
      text = r ? "read " + std::to_string(r->width) + " x " + std::to_string(r->height) : r.error();
    } else {
      auto r = load_image(*file, platform::extension(path));
      text = r ? "loaded" : r.error();
    }
    EXPECT_EQ(text.substr(0, c.text_starts.size()), c.text_starts) << text;
    fs::resize_file(path, size);
  }
}

// A text header whose last number the first read cuts in two gives the whole number.
TEST(ReadHeaderSize, ATextHeaderCutInsideItsLastNumberIsReadOn) {
  ScratchDir dir;
  const std::string lead = "P1\n# ", tail = "\n7 1234567\n";
  // The first 4,096 bytes end after "7 1234".
  const std::string text = lead + std::string(4096 - lead.size() - 7, 'c') + tail + "0 1 0 1\n";
  ASSERT_EQ(text.substr(4090, 6), "7 1234");
  write_text(dir / "cut.pbm", text);
  auto size = read_header_size(dir / "cut.pbm");
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 7u);
  EXPECT_EQ(size->height, 1234567u);
}

TEST(FreeOutputNames, ConcurrentWritersGetDistinctNamesAndCompleteFiles) {
  ScratchDir dir;
  fs::create_directory(dir / "sub");
  const std::string target = dir / "sub/out.png";
  write_text(target, "old");
  constexpr int kWriters = 14;
  std::vector<std::string> got;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      const std::string content(1000 + i, char('a' + i));
      FreeOutputNames names;
      auto written = write_output_file(
          target, {reinterpret_cast<const uint8_t*>(content.data()), content.size()}, &names);
      std::lock_guard lock(m);
      got.push_back(written && names.written() ? *names.written() : "none");
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), size_t(kWriters));
  EXPECT_FALSE(distinct.count("none"));
  EXPECT_FALSE(distinct.count(target));  // the old file is never replaced
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(names_in(dir / "sub").size(), size_t(kWriters) + 1);
  for (const auto& name : distinct) {
    const std::string text = read_text(name);
    ASSERT_GE(text.size(), 1000u) << name;
    EXPECT_EQ(text, std::string(text.size(), text[0])) << name;  // one writer's bytes, whole
  }
}

TEST(FormatFileSize, Table) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 bytes"},          {1023, "1023 bytes"},    {1024, "1.00 KB"},
      {1536, "1.50 KB"},       {1023999, "1000.00 KB"}, {1024000, "1.00 MB"},
      {1048576, "1.02 MB"},    {5242880, "5.12 MB"},    {1023999999, "1000.00 MB"},
      {1024000000, "1.00 GB"}, {1073741824, "1.05 GB"}, {UINT64_MAX, "18014398509.48 GB"},
  };
  for (auto [n, text] : cases) EXPECT_EQ(format_file_size(n), text) << n;
}

TEST(FitScale, Table) {
  struct Case {
    uint32_t w, h, mw, mh;
    double s;
    uint32_t fw, fh;
  };
  const Case cases[] = {
      {4000, 3000, 800, 800, 0.2, 800, 600},
      {100, 50, 800, 800, 1.0, 100, 50},
      {1000, 10, 10, 10, 0.01, 10, 1},
      {4000, 3000, 0, 0, 0.0, 1, 1},
      {0, 0, 0, 0, 1.0, 1, 1},
      {0, 10, 800, 5, 0.5, 1, 5},
      {3, 3, 2, 2, 2.0 / 3.0, 2, 2},
      {4294967295u, 1, 4294967295u, 1, 1.0, 4294967295u, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " into " << c.mw << "x" << c.mh);
    Fit f = fit_scale(c.w, c.h, c.mw, c.mh);
    EXPECT_DOUBLE_EQ(f.scale, c.s);
    EXPECT_EQ(f.width, c.fw);
    EXPECT_EQ(f.height, c.fh);
  }
}

TEST(FitPreview, PassesAFittingImageWithoutACopyAndShrinksOthers) {
  Image img = pattern(800, 600, ColorType::Rgb16);
  const uint8_t* pixels = img.data();
  Image same = fit_preview(std::move(img), 800, 600);
  EXPECT_EQ(same.data(), pixels);
  Image small = fit_preview(std::move(same), 400, 400);
  EXPECT_EQ(small.width(), 400u);
  EXPECT_EQ(small.height(), 300u);
  EXPECT_EQ(small.type(), ColorType::Rgb16);
}

TEST(LoadImage, ContentDecidesAndTheTexts) {
  ScratchDir dir;
  magick("-size 7x5 xc:red jpg:" + (dir / "a.png"));
  auto jpeg = load_image(dir / "a.png");
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->width(), 7u);
  EXPECT_EQ(jpeg->type(), ColorType::Rgb8);

  write_text(dir / "notes.xyz", "just some text, no image here");
  EXPECT_EQ(load_image(dir / "notes.xyz").error(),
            "The file extension `.\"xyz\"` was not recognized as an image format");
  write_text(dir / "data", "just some text, no image here");
  EXPECT_EQ(load_image(dir / "data").error(), "The image format could not be determined");
  EXPECT_EQ(load_image(dir / "missing.png").error(), "No such file or directory (os error 2)");
  // A listed path with "\" opens too.
  EXPECT_TRUE(load_image(dir.path() + "\\a.png"));
}

TEST(SaveImage, JpegSourceIsWrittenAsJpegAtQuality90WithoutAlpha) {
  ScratchDir dir;
  Image rgba(4, 4, ColorType::Rgba8);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      uint8_t* p = rgba.row(y) + x * 4;
      const bool corner = (x == 0 || x == 3) && (y == 0 || y == 3);
      p[0] = corner ? 0 : 200, p[1] = corner ? 0 : 200, p[2] = corner ? 0 : 200;
      p[3] = corner ? 0 : 255;
    }
  ASSERT_TRUE(save_image(rgba, "C:\\pics\\a.JPG", dir / "b.png"));
  std::string bytes = read_text(dir / "b.png");
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(uint8_t(bytes[0]), 0xFF);
  EXPECT_EQ(uint8_t(bytes[1]), 0xD8);
  Image back = decode_file(dir / "b.png");
  EXPECT_EQ(back.type(), ColorType::Rgb8);
  EXPECT_LT(back.row(0)[0], 40);  // the transparent corner comes out black
  FILE* q = popen(("identify -format %Q " + (dir / "b.png")).c_str(), "r");
  char buf[16] = {};
  ASSERT_NE(fgets(buf, sizeof buf, q), nullptr);
  pclose(q);
  EXPECT_STREQ(buf, "90");
}

TEST(SaveImage, OtherSourcesByTheSavePathsExtension) {
  ScratchDir dir;
  Image rgba = pattern(5, 3, ColorType::Rgba8);
  ASSERT_TRUE(save_image(rgba, "a.png", dir / "x/y/b.png"));  // folders made first
  Image back = decode_file(dir / "x/y/b.png");
  ASSERT_EQ(back.type(), ColorType::Rgba8);
  EXPECT_TRUE(std::equal(back.bytes().begin(), back.bytes().end(), rgba.bytes().begin()));
  // A PNG source under a .jpg name: JPEG (at the library's default quality).
  ASSERT_TRUE(save_image(rgba, "a.png", dir / "c.jpg"));
  EXPECT_EQ(uint8_t(read_text(dir / "c.jpg")[0]), 0xFF);
  // A WebP source under a .webp name: lossless.
  ASSERT_TRUE(save_image(rgba, "a.webp", dir / "d.webp"));
  Image webp = decode_file(dir / "d.webp");
  EXPECT_TRUE(std::equal(webp.bytes().begin(), webp.bytes().end(), rgba.bytes().begin()));
}

TEST(SaveImage, FailuresLeaveExistingFilesWhole) {
  ScratchDir dir;
  Image img = pattern(3, 3, ColorType::Rgb8);
  for (const char* name : {"old.xyz", "old", "old.dds"}) {
    write_text(dir / name, "precious");
    EXPECT_FALSE(save_image(img, "a.png", dir / name)) << name;
    EXPECT_EQ(read_text(dir / name), "precious") << name;
  }
  // A save path that is a folder, and one below a file (root cannot write there either).
  fs::create_directory(dir / "folder.png");
  write_text(dir / "folder.png/inside", "kept");
  EXPECT_FALSE(save_image(img, "a.png", dir / "folder.png"));
  EXPECT_EQ(read_text(dir / "folder.png/inside"), "kept");
  write_text(dir / "file", "precious");
  EXPECT_FALSE(save_image(img, "a.png", dir / "file/b.png"));
  EXPECT_FALSE(save_image(img, "a.jpg", dir / "file/b.jpg"));
  EXPECT_EQ(read_text(dir / "file"), "precious");
  // An image the encoder refuses: the old file stays.
  write_text(dir / "empty.png", "precious");
  EXPECT_FALSE(save_image(Image(0, 4, ColorType::Rgb8), "a.png", dir / "empty.png"));
  EXPECT_EQ(read_text(dir / "empty.png"), "precious");
  // No temporary file is left anywhere.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"old.xyz", "old", "old.dds", "folder.png",
                                                         "file", "empty.png"}));
}

TEST(EncodePngDataUrl, KeepsTheColourTypeAndRefusesFloat) {
  Image img16 = pattern(6, 4, ColorType::Rgb16);
  auto url = encode_png_data_url(img16);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  EXPECT_EQ(url->find('\n'), std::string::npos);
  Image back = decode_data_url(*url);
  EXPECT_EQ(back.type(), ColorType::Rgb16);
  EXPECT_TRUE(std::equal(back.bytes().begin(), back.bytes().end(), img16.bytes().begin()));
  EXPECT_FALSE(encode_png_data_url(pattern(2, 2, ColorType::Rgb32F)));
  EXPECT_FALSE(encode_png_data_url(Image(0, 2, ColorType::Rgb8)));
}

TEST(EncodePngDataUrl, LargeImagesGiveTheWholeFilesBase64) {
  // Megabytes of PNG are turned into Base64 in pieces at once: the text is still the Base64 of
  // the whole file, in order, padded once at its end.
  for (auto [w, h] : {std::pair{1200u, 800u}, std::pair{1001u, 777u}, std::pair{1500u, 1001u}}) {
    Image img(w, h, ColorType::Rgb8);
    uint32_t seed = w * 31 + h;
    for (uint8_t& b : img.bytes()) {  // noise: the PNG stays about as large as the pixels
      seed = seed * 1103515245u + 12345u;
      b = uint8_t(seed >> 24);
    }
    auto png = imaging::encode_png_fast(img, imaging::Threads::Pool);
    ASSERT_TRUE(png) << png.error();
    ASSERT_GT(png->size(), size_t(2) << 20);
    auto url = encode_png_data_url(img);
    ASSERT_TRUE(url) << url.error();
    EXPECT_TRUE(*url == "data:image/png;base64," + platform::base64_encode(*png)) << w << "x" << h;
  }
}

}  // namespace
}  // namespace tessera::commands
