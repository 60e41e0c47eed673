// Crop: frames, colour types, the fill outside the image, workers and previews.
#include "commands/crop.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <vector>

#include "commands/image_ops/image_ops.h"
#include "imaging/convert.h"
#include "imaging/formats.h"
#include "test_images.h"

namespace tessera::commands {
namespace {

using imaging::ColorType;
using imaging::Image;
using namespace testing;

// The pixel (x, y) of the source as 8-bit RGBA, through the library's own conversion.
std::array<uint8_t, 4> source_rgba(const Image& src, uint32_t x, uint32_t y) {
  auto rgba = imaging::to_rgba8(src);
  const uint8_t* p = rgba->row(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::array<uint8_t, 4> at(const Image& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.row(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

constexpr std::array<uint8_t, 4> kClear{0, 0, 0, 0};

TEST(CropImage, WithinTheImageKeepsTypeAndSamples) {
  for (ColorType t :
       {ColorType::L8, ColorType::Rgb8, ColorType::La16, ColorType::Rgba16, ColorType::Rgb32F}) {
    SCOPED_TRACE(imaging::color_type_name(t));
    Image src = pattern(9, 7, t);
    Image copy = src.clone();
    const uint8_t* pixels = src.data();
    auto whole = crop_image(std::move(src), 0, 0, 9, 7);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->data(), pixels);  // the whole image is handed back, not copied
    auto part = crop_image(std::move(*whole), 2, 1, 9, 5);
    ASSERT_TRUE(part);
    ASSERT_EQ(part->type(), t);
    ASSERT_EQ(part->width(), 7u);
    ASSERT_EQ(part->height(), 4u);
    const size_t bpp = size_t(imaging::bytes_per_pixel(t));
    for (uint32_t y = 0; y < 4; ++y)
      EXPECT_EQ(std::memcmp(part->row(y), copy.row(y + 1) + 2 * bpp, 7 * bpp), 0);
  }
}

TEST(CropImage, FrameAroundTheImageIsTransparentRgba) {
  for (ColorType t : {ColorType::Rgb8, ColorType::L8, ColorType::La8, ColorType::Rgba8,
                      ColorType::Rgb16, ColorType::La16, ColorType::Rgba32F}) {
    SCOPED_TRACE(imaging::color_type_name(t));
    Image src = pattern(6, 4, t);
    Image ref = src.clone();
    auto out = crop_image(std::move(src), -10, -10, 16, 14);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->type(), ColorType::Rgba8);
    ASSERT_EQ(out->width(), 26u);
    ASSERT_EQ(out->height(), 24u);
    for (uint32_t y = 0; y < 24; ++y)
      for (uint32_t x = 0; x < 26; ++x) {
        const bool in = x >= 10 && x < 16 && y >= 10 && y < 14;
        ASSERT_EQ(at(*out, x, y), in ? source_rgba(ref, x - 10, y - 10) : kClear) << x << "," << y;
      }
  }
}

TEST(CropImage, EdgesBesideAndEmptyRectangles) {
  // One pixel beyond the right edge: RGBA with one clear column.
  Image src = pattern(5, 3, ColorType::Rgb8);
  Image ref = src.clone();
  auto out = crop_image(src.clone(), 0, 0, 6, 3);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->type(), ColorType::Rgba8);
  EXPECT_EQ(out->width(), 6u);
  for (uint32_t y = 0; y < 3; ++y) {
    EXPECT_EQ(at(*out, 5, y), kClear);
    EXPECT_EQ(at(*out, 4, y), source_rgba(ref, 4, y));
  }
  // Wholly beside the image: all clear, the rectangle's size.
  out = crop_image(src.clone(), 10, 0, 20, 2);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width(), 10u);
  EXPECT_EQ(out->height(), 2u);
  for (uint8_t b : out->bytes()) ASSERT_EQ(b, 0);
  // Far away from the image: still only the result's memory.
  out = crop_image(src.clone(), -4'000'000'000'000LL, 7'000'000'000'000LL, -3'999'999'999'990LL,
                   7'000'000'000'002LL);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width(), 10u);
  for (uint8_t b : out->bytes()) ASSERT_EQ(b, 0);
  // Empty rectangles: a zero side, no mirror.
  out = crop_image(src.clone(), 3, 0, 1, 3);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width(), 0u);
  EXPECT_EQ(out->height(), 3u);
  EXPECT_EQ(out->type(), ColorType::Rgb8);
  out = crop_image(src.clone(), 0, 5, 4, 5);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->height(), 0u);
  EXPECT_EQ(out->type(), ColorType::Rgba8);  // reaches below the image
}

TEST(CropImage, TooLargeResultsFailWithATextNotTheProcess) {
  Image src = pattern(4, 4, ColorType::Rgb8);
  auto huge = crop_image(src.clone(), LLONG_MIN, LLONG_MIN, LLONG_MAX, LLONG_MAX);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("too large"), std::string::npos);
  auto big = crop_image(src.clone(), -100000, -100000, 100000, 100000);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "The crop result of 200000 x 200000 pixels is too large");
}

TEST(CropOne, JpegSourceGetsABlackFramePngKeepsItClear) {
  ScratchDir dir;
  magick("-size 20x10 xc:'rgb(200,120,40)' " + (dir / "a.jpg"));
  magick("-size 20x10 xc:'rgb(200,120,40)' " + (dir / "a.png"));
  ASSERT_TRUE(crop_one({dir / "a.jpg", -4, -4, 24, 14, dir / "out_a.png"}));
  Image jpeg = decode_file(dir / "out_a.png");  // JPEG data under the .png name
  EXPECT_EQ(uint8_t(read_text(dir / "out_a.png")[0]), 0xFF);
  ASSERT_EQ(jpeg.type(), ColorType::Rgb8);
  ASSERT_EQ(jpeg.width(), 28u);
  EXPECT_LT(jpeg.row(0)[0] + jpeg.row(0)[1] + jpeg.row(0)[2], 30);
  EXPECT_GT(jpeg.row(7)[14 * 3], 150);

  ASSERT_TRUE(crop_one({dir / "a.png", -4, -4, 24, 14, dir / "out_b.png"}));
  Image png = decode_file(dir / "out_b.png");
  ASSERT_EQ(png.type(), ColorType::Rgba8);
  EXPECT_EQ(at(png, 0, 0), kClear);
  EXPECT_EQ(at(png, 10, 7), (std::array<uint8_t, 4>{200, 120, 40, 255}));

  EXPECT_FALSE(crop_one({dir / "missing.png", 0, 0, 4, 4, dir / "out_c.png"}));
  EXPECT_FALSE(crop_one({dir / "a.png", 3, 0, 1, 4, dir / "out_d.png"}));  // zero width
  EXPECT_FALSE(fs::exists(dir / "out_c.png"));
  EXPECT_FALSE(fs::exists(dir / "out_d.png"));
}

TEST(CropOne, WholeImageOfAPalettePngEqualsTheSourceColourTypeIncluded) {
  ScratchDir dir;
  magick("-size 30x20 gradient:red-blue -colors 40 -alpha off PNG8:" + (dir / "p.png"));
  ASSERT_EQ(uint8_t(read_text(dir / "p.png")[25]), 3) << "no palette written";
  Image source = decode_file(dir / "p.png");
  ASSERT_TRUE(crop_one({dir / "p.png", 0, 0, 30, 20, dir / "out.png"}));
  Image out = decode_file(dir / "out.png");
  EXPECT_EQ(uint8_t(read_text(dir / "out.png")[25]), 2);  // truecolour, no alpha channel
  ASSERT_EQ(out.type(), ColorType::Rgb8);
  ASSERT_EQ(out.type(), source.type());
  ASSERT_EQ(out.size_bytes(), source.size_bytes());
  EXPECT_EQ(std::memcmp(out.data(), source.data(), out.size_bytes()), 0);
}

TEST(LoadCropped, EqualsTheWholeLoadCroppedForEveryRectangle) {
  ScratchDir dir;
  // 4:2:0 colour and grey JPEGs (decoded by rectangle), and a PNG (decoded whole).
  magick("-size 150x110 plasma:fractal -seed 4 -sampling-factor 2x2 -quality 88 " +
         (dir / "c.jpg"));
  magick("-size 150x110 plasma:fractal -seed 4 -colorspace Gray " + (dir / "g.jpg"));
  magick("-size 150x110 plasma:fractal -seed 4 " + (dir / "p.png"));
  struct Rect {
    int64_t x1, y1, x2, y2;
  };
  const Rect rects[] = {
      {0, 0, 150, 110},    {37, 29, 91, 77},      {0, 0, 1, 1},          {149, 109, 150, 110},
      {100, 60, 150, 110}, {-10, -10, 20, 20},    {140, 100, 170, 130},  {-5, 50, 155, 51},
      {60, -20, 61, 130},  {200, 0, 210, 10},     {30, 30, 20, 40},      {30, 30, 40, 30},
      {-1, -1, 151, 111},  {INT64_MIN, 5, 10, 6}, {10, 5, INT64_MAX, 6},
  };
  for (const char* name : {"c.jpg", "g.jpg", "p.png"}) {
    for (const Rect& r : rects) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(r.x1) + "," + std::to_string(r.y1) +
                   " " + std::to_string(r.x2) + "," + std::to_string(r.y2));
      auto whole = load_image(dir / name);
      ASSERT_TRUE(whole) << whole.error();
      auto want = crop_image(std::move(*whole), r.x1, r.y1, r.x2, r.y2);
      auto got = load_cropped(dir / name, r.x1, r.y1, r.x2, r.y2);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) {
        EXPECT_EQ(got.error(), want.error());
        continue;
      }
      ASSERT_EQ(got->type(), want->type());
      ASSERT_EQ(got->width(), want->width());
      ASSERT_EQ(got->height(), want->height());
      // An empty rectangle has no samples (and no buffer) to compare.
      if (got->size_bytes() != 0)
        EXPECT_EQ(std::memcmp(got->data(), want->data(), got->size_bytes()), 0);
    }
  }
  // Failures are the load's texts.
  EXPECT_EQ(load_cropped(dir / "missing.jpg", 0, 0, 5, 5).error(),
            load_image(dir / "missing.jpg").error());
}

TEST(CropOne, GivesBackEveryMemoryClaimWhenItEnds) {
  // The decodes' claims on the process-wide ceiling last as long as the task, and no longer:
  // a claim left behind would make later bulk runs wait for memory nobody holds.
  ScratchDir dir;
  magick("-size 64x48 plasma:fractal -seed 2 " + (dir / "a.jpg"));
  magick("-size 64x48 plasma:fractal -seed 2 " + (dir / "a.png"));
  const uint64_t before = imaging::decode_memory_claimed();
  EXPECT_TRUE(crop_one({dir / "a.jpg", 3, 5, 40, 30, dir / "out.jpg"}));
  EXPECT_TRUE(crop_one({dir / "a.png", -3, -5, 70, 50, dir / "out.png"}));
  EXPECT_FALSE(crop_one({dir / "a.png", 3, 0, 1, 4, dir / "zero.png"}));  // fails in the save
  EXPECT_TRUE(get_crop_preview(dir / "a.jpg", 0, 0, 30, 30, 10, 10));
  EXPECT_EQ(imaging::decode_memory_claimed(), before);
}

TEST(CropPreview, FitsAndAnswersTexts) {
  ScratchDir dir;
  magick("-size 40x30 xc:blue " + (dir / "a.png"));
  auto url = get_crop_preview(dir / "a.png", -10, 0, 50, 30, 30, 30);
  ASSERT_TRUE(url) << url.error();
  Image img = decode_data_url(*url);
  EXPECT_EQ(img.width(), 30u);
  EXPECT_EQ(img.height(), 15u);
  EXPECT_EQ(img.type(), ColorType::Rgba8);

  EXPECT_EQ(get_crop_preview(dir / "missing.png", 0, 0, 1, 1, 9, 9).error(),
            "No such file or directory (os error 2)");
  // A zero side that fits: the PNG encoder's refusal.
  EXPECT_FALSE(get_crop_preview(dir / "a.png", 0, 0, 10, 0, 100, 100));
  // A zero height whose width does not fit: shrunk to a one-pixel strip of zeros.
  url = get_crop_preview(dir / "a.png", 0, 5, 40, 5, 20, 20);
  ASSERT_TRUE(url) << url.error();
  img = decode_data_url(*url);
  EXPECT_EQ(img.width(), 20u);
  EXPECT_EQ(img.height(), 1u);
  for (uint8_t b : img.bytes()) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace tessera::commands

namespace tessera::commands {
namespace {

// What the crop preview shows: the whole load, crop_image and the preview fit, one after
// another, with the crop result in memory.
Result<Image> crop_then_fit(const std::string& path, int64_t x1, int64_t y1, int64_t x2, int64_t y2,
                            uint32_t max_w, uint32_t max_h) {
  auto whole = load_image(path);
  if (!whole) return fail(whole.error());
  auto cropped = crop_image(std::move(*whole), x1, y1, x2, y2);
  if (!cropped) return fail(cropped.error());
  return fit_preview(std::move(*cropped), max_w, max_h);
}

struct PreviewRect {
  const char* name;
  int64_t x1, y1, x2, y2;
};

// Rectangles of a W x H image: inside, the whole image, reaching out on each side and at each
// corner, mostly or wholly outside, overlapping the image by a single row or column, empty.
std::vector<PreviewRect> preview_rects(int64_t W, int64_t H) {
  return {
      {"whole", 0, 0, W, H},
      {"inner", W / 8, H / 7, W - W / 5, H - H / 9},
      {"frame", -9, -9, W + 9, H + 9},
      {"left", -W / 3, 3, W / 2, H - 2},
      {"top", 4, -H, W - 1, H / 2},
      {"right", W / 3, 1, W + 17, H - 5},
      {"bottom", 0, H / 4, W, H + 3 * H},
      {"top left", -5, -7, W / 2, H / 2},
      {"top right", W / 2, -30, W + 1, H / 3},
      {"bottom left", -1, H / 2, W / 3, H + 40},
      {"bottom right", W - 20, H - 10, W + 60, H + 1},
      {"mostly outside", -4 * W, -3 * H, W / 10, H / 10},
      {"one column", -2 * W, 0, 1, H},
      {"one row", 0, H - 1, W, 3 * H},
      {"one corner pixel", W - 1, H - 1, 2 * W, 2 * H},
      {"beside", W + 5, 0, 3 * W, H},
      {"above", -W, -4 * H, 2 * W, 0},
      {"around", -W, -H, 2 * W, 2 * H},
      {"empty width", 10, 10, 10, 5 * H},
      {"empty height", -W, 3, 2 * W, 3},
  };
}

void expect_same_preview(const std::string& path, const PreviewRect& r, uint32_t max_w,
                         uint32_t max_h) {
  SCOPED_TRACE(path + " " + r.name + " into " + std::to_string(max_w) + "x" +
               std::to_string(max_h));
  auto url = get_crop_preview(path, r.x1, r.y1, r.x2, r.y2, max_w, max_h);
  auto want = crop_then_fit(path, r.x1, r.y1, r.x2, r.y2, max_w, max_h);
  ASSERT_TRUE(want);
  if (want->empty()) {  // the encoder's refusal, whichever way the preview was made
    ASSERT_FALSE(url);
    return;
  }
  ASSERT_TRUE(url) << url.error();
  const Image got = decode_data_url(*url);
  ASSERT_EQ(got.type(), want->type());
  ASSERT_EQ(got.width(), want->width());
  ASSERT_EQ(got.height(), want->height());
  EXPECT_EQ(std::memcmp(got.data(), want->data(), got.size_bytes()), 0);
}

TEST(CropPreview, EqualsTheCropFittedForEveryRectangleAndColourType) {
  ScratchDir dir;
  std::vector<std::string> files;
  for (ColorType t : {ColorType::L8, ColorType::La8, ColorType::Rgb8, ColorType::Rgba8,
                      ColorType::L16, ColorType::La16, ColorType::Rgb16, ColorType::Rgba16}) {
    const std::string path = dir / ("t" + std::to_string(int(t)) + ".png");
    auto bytes = imaging::encode_image(pattern(150, 110, t), imaging::Format::Png);
    ASSERT_TRUE(bytes);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    files.push_back(path);
  }
  // JPEGs, decoded only where the rectangle needs them.
  magick("-size 150x110 plasma:fractal -seed 3 -sampling-factor 2x2 " + (dir / "c.jpg"));
  magick("-size 150x110 plasma:fractal -seed 3 -colorspace Gray " + (dir / "g.jpg"));
  files.push_back(dir / "c.jpg");
  files.push_back(dir / "g.jpg");
  for (const std::string& path : files)
    for (const PreviewRect& r : preview_rects(150, 110))
      for (auto [w, h] : {std::pair{64u, 64u}, std::pair{200u, 200u}, std::pair{0u, 0u}})
        expect_same_preview(path, r, w, h);
}

TEST(CropPreview, LargeCropsShrunkOnThePoolEqualTheCropFitted) {
  // Results of more than a megapixel (all of these) are shrunk in bands of rows on the pool.
  ScratchDir dir;
  auto write = [](const std::string& path, const Result<imaging::Bytes>& bytes) {
    ASSERT_TRUE(bytes);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
  };
  write(dir / "big.jpg", imaging::encode_jpeg(pattern(1300, 900, ColorType::Rgb8), 90));
  write(dir / "big16.png",
        imaging::encode_image(pattern(1100, 1000, ColorType::La16), imaging::Format::Png));
  struct File {
    std::string path;
    int64_t W, H;
  };
  for (const File& f : {File{dir / "big.jpg", 1300, 900}, File{dir / "big16.png", 1100, 1000}})
    for (const PreviewRect& r :
         {PreviewRect{"whole", 0, 0, f.W, f.H}, PreviewRect{"frame", -50, -50, f.W + 50, f.H + 50},
          PreviewRect{"inner", 11, 7, f.W - 10, f.H - 9},
          PreviewRect{"bottom right", f.W / 3, f.H / 3, f.W + 600, f.H + 400}})
      expect_same_preview(f.path, r, 640, 400);
}

}  // namespace
}  // namespace tessera::commands
