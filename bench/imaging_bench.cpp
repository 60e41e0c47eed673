// Benchmarks of the image library on a photograph (one thread):
//   - exact resize of 8-bit RGB and RGBA, Lanczos3 and triangle, to 50 % and to 1920 wide;
//   - JPEG decode plus encode through the library against bare TurboJPEG calls;
//   - BMP decode of the photograph as a 24-bit file ($TESSERA_BENCH_BMP when set, else the
//     library's own encoding) and as a 32-bit file with alpha;
//   - TGA decode of the photograph as RGB and RGBA, run-length encoded (our writer) and
//     uncompressed.
// The photograph is $TESSERA_BENCH_PHOTO, else $PERF/photos/single/photo_4000x3000.jpg.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "imaging/convert.h"
#include "imaging/io.h"
#include "imaging/resize.h"

using namespace tessera::imaging;

namespace {

std::string photo_path() {
  if (const char* p = std::getenv("TESSERA_BENCH_PHOTO")) return p;
  const char* perf = std::getenv("PERF");
  return std::string(perf ? perf : "/tmp/perf") + "/photos/single/photo_4000x3000.jpg";
}

const std::vector<uint8_t>& photo_file() {
  static std::vector<uint8_t> bytes = [] {
    std::ifstream in(photo_path(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

const Image& photo(ColorType type) {
  static Image rgb, rgba;
  if (rgb.empty()) {
    auto img = decode_image(photo_file(), "jpg");
    if (!img) {
      std::fprintf(stderr, "cannot read %s: %s\n", photo_path().c_str(), img.error().c_str());
      std::exit(1);
    }
    rgb = std::move(*img);
    rgba = std::move(*to_rgba8(rgb));
  }
  return type == ColorType::Rgb8 ? rgb : rgba;
}

// args: colour type (0 RGB, 1 RGBA), filter (0 triangle, 1 Lanczos3), target (0 half, 1 1920 wide)
void BM_Resize(benchmark::State& state) {
  const Image& src = photo(state.range(0) ? ColorType::Rgba8 : ColorType::Rgb8);
  Filter filter = state.range(1) ? Filter::Lanczos3 : Filter::Triangle;
  uint32_t w = state.range(2) ? 1920 : src.width() / 2;
  uint32_t h = state.range(2)
                   ? uint32_t((uint64_t(src.height()) * 1920 + src.width() / 2) / src.width())
                   : src.height() / 2;
  for (auto _ : state) {
    auto out = resize(src, w, h, filter);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetLabel(std::to_string(src.width()) + "x" + std::to_string(src.height()) + " -> " +
                 std::to_string(w) + "x" + std::to_string(h));
}
BENCHMARK(BM_Resize)
    ->ArgNames({"rgba", "lanczos3", "to1920"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A whole BMP decode into a fresh image, as a load does.
void BM_BmpDecode(benchmark::State& state) {
  static std::vector<uint8_t> files[2];
  std::vector<uint8_t>& file = files[state.range(0)];
  if (file.empty()) {
    const char* given = std::getenv("TESSERA_BENCH_BMP");
    if (given && !state.range(0)) {
      std::ifstream in(given, std::ios::binary);
      file.assign(std::istreambuf_iterator<char>(in), {});
    } else {
      file = *encode_image(photo(state.range(0) ? ColorType::Rgba8 : ColorType::Rgb8), Format::Bmp);
    }
  }
  uint32_t w = 0, h = 0;
  for (auto _ : state) {
    auto img = decode_image(file, "bmp");
    if (!img) {
      state.SkipWithError(img.error().c_str());
      break;
    }
    w = img->width(), h = img->height();
    benchmark::DoNotOptimize(img->data());
  }
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
}
BENCHMARK(BM_BmpDecode)
    ->ArgName("rgba")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int kQuality = 90;

// The library: decode into an Image, encode at quality 90 (4:2:0, baseline).
void BM_JpegTranscode_Library(benchmark::State& state) {
  const auto& file = photo_file();
  for (auto _ : state) {
    auto img = decode_image(file, "jpg");
    auto out = encode_jpeg(*img, kQuality);
    benchmark::DoNotOptimize(out->data());
  }
}
BENCHMARK(BM_JpegTranscode_Library)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bare TurboJPEG with the same settings: a fresh pixel buffer per image, as a batch needs.
void BM_JpegTranscode_TurboJpeg(benchmark::State& state) {
  const auto& file = photo_file();
  for (auto _ : state) {
    tjhandle d = tjInitDecompress();
    int w = 0, h = 0, ss = 0, cs = 0;
    tjDecompressHeader3(d, file.data(), file.size(), &w, &h, &ss, &cs);
    std::unique_ptr<uint8_t[]> px(new uint8_t[size_t(w) * h * 3]);
    tjDecompress2(d, file.data(), file.size(), px.get(), w, w * 3, h, TJPF_RGB, 0);
    tjDestroy(d);
    tjhandle c = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long len = 0;
    tjCompress2(c, px.get(), w, w * 3, h, TJPF_RGB, &out, &len, TJSAMP_420, kQuality, 0);
    std::vector<uint8_t> bytes(out, out + len);
    tjFree(out);
    tjDestroy(c);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_JpegTranscode_TurboJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: bare TurboJPEG decoding into one buffer kept across images (no page faults).
void BM_JpegTranscode_TurboJpegReusedBuffer(benchmark::State& state) {
  const auto& file = photo_file();
  std::vector<uint8_t> px;
  for (auto _ : state) {
    tjhandle d = tjInitDecompress();
    int w = 0, h = 0, ss = 0, cs = 0;
    tjDecompressHeader3(d, file.data(), file.size(), &w, &h, &ss, &cs);
    px.resize(size_t(w) * h * 3);
    tjDecompress2(d, file.data(), file.size(), px.data(), w, w * 3, h, TJPF_RGB, 0);
    tjDestroy(d);
    tjhandle c = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long len = 0;
    tjCompress2(c, px.data(), w, w * 3, h, TJPF_RGB, &out, &len, TJSAMP_420, kQuality, 0);
    std::vector<uint8_t> bytes(out, out + len);
    tjFree(out);
    tjDestroy(c);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_JpegTranscode_TurboJpegReusedBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// args: colour type (0 RGB, 1 RGBA), run-length encoded (0 no, 1 yes)
void BM_TgaDecode(benchmark::State& state) {
  const Image& src = photo(state.range(0) ? ColorType::Rgba8 : ColorType::Rgb8);
  std::vector<uint8_t> file;
  if (state.range(1)) {
    file = *encode_image(src, Format::Tga);
  } else {
    // Uncompressed, bottom row first, B, G, R(, A) as TGA stores it.
    const int n = channels(src.type());
    const uint8_t head[18] = {0,
                              0,
                              2,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              uint8_t(src.width()),
                              uint8_t(src.width() >> 8),
                              uint8_t(src.height()),
                              uint8_t(src.height() >> 8),
                              uint8_t(8 * n),
                              uint8_t(n == 4 ? 8 : 0)};
    file.assign(head, head + 18);
    for (uint32_t y = src.height(); y-- > 0;)
      for (uint32_t x = 0; x < src.width(); ++x) {
        const uint8_t* p = src.row(y) + size_t(x) * n;
        file.insert(file.end(), {p[2], p[1], p[0]});
        if (n == 4) file.push_back(p[3]);
      }
  }
  for (auto _ : state) {
    auto out = decode_image(file, "tga");
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetLabel(std::to_string(file.size() >> 10) + " KiB file");
}
BENCHMARK(BM_TgaDecode)
    ->ArgNames({"rgba", "rle"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
