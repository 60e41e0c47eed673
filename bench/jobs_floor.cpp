// The codec floor of the batch jobs: what decoding and encoding alone cost on all cores, with
// the cheapest pixel work in between. One thread per core takes one file at a time and keeps its
// buffers from file to file.
//
//   jobs_floor MODE OUT_DIR FILE...
//
// MODE: transcode-q90   decode, encode JPEG q90 (the watermark job without the blend)
//       wm              decode, source-over of a watermark sized once per thread, JPEG q90
//       reduce-jpg      decode, 2x2 box (Lanczos3 through libvips when built with WITH_VIPS),
//                       JPEG q85
//       reduce-png      the same, PNG zlib level 6 with all filters
//       reduce-webp     the same, lossy WebP q80, method 4
// JPEG output: 4:2:0, baseline, standard Huffman tables (TurboJPEG without flags).
// wm reads the watermark from $WATERMARK (a PNG, sized to 1000 x 400 and faded to half its alpha
// once per thread) and blends it at (100, 100).
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#ifdef WITH_VIPS
#include <vips/vips.h>
#endif

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A pixel buffer kept from file to file: mapped on its own and asked for huge pages, never
// zero-filled, grown only when a larger image comes.
struct Buffer {
  unsigned char* p = nullptr;
  size_t cap = 0;
  unsigned char* ensure(size_t n) {
    if (n <= cap) return p;
    if (p) munmap(p, cap);
    cap = (n + (2u << 20) - 1) & ~size_t((2u << 20) - 1);
    p = static_cast<unsigned char*>(
        mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    madvise(p, cap, MADV_HUGEPAGE);
    return p;
  }
  ~Buffer() {
    if (p) munmap(p, cap);
  }
};

std::vector<std::string> files;
std::atomic<size_t> next_file{0};
std::string mode, out_dir;
bool use_vips = false;

bool read_all(const std::string& path, std::vector<unsigned char>& buf) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  buf.resize(size_t(n));
  bool ok = fread(buf.data(), 1, buf.size(), f) == buf.size();
  fclose(f);
  return ok;
}

void write_all(const std::string& path, const void* data, size_t n) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(data, 1, n, f);
  fclose(f);
}

std::string out_name(const std::string& src, const char* ext) {
  std::string base = src.substr(src.find_last_of('/') + 1);
  base = base.substr(0, base.find_last_of('.'));
  return out_dir + "/" + base + "." + ext;
}

void box_half(const unsigned char* src, int w, int h, Buffer& dst, int& ow, int& oh) {
  ow = w / 2, oh = h / 2;
  dst.ensure(size_t(ow) * oh * 3);
  for (int y = 0; y < oh; ++y) {
    const unsigned char* a = src + size_t(2 * y) * w * 3;
    const unsigned char* b = a + size_t(w) * 3;
    unsigned char* d = dst.p + size_t(y) * ow * 3;
    for (int x = 0; x < ow; ++x)
      for (int k = 0; k < 3; ++k)
        d[x * 3 + k] = (a[6 * x + k] + a[6 * x + 3 + k] + b[6 * x + k] + b[6 * x + 3 + k] + 2) / 4;
  }
}

#ifdef WITH_VIPS
void vips_half(const unsigned char* src, int w, int h, Buffer& dst, int& ow, int& oh) {
  VipsImage* in = vips_image_new_from_memory(src, size_t(w) * h * 3, w, h, 3, VIPS_FORMAT_UCHAR);
  VipsImage* out = nullptr;
  vips_resize(in, &out, 0.5, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
  ow = vips_image_get_width(out), oh = vips_image_get_height(out);
  dst.ensure(size_t(ow) * oh * 3);
  size_t n = 0;
  void* mem = vips_image_write_to_memory(out, &n);
  std::memcpy(dst.p, mem, std::min(n, size_t(ow) * oh * 3));
  g_free(mem);
  g_object_unref(out);
  g_object_unref(in);
}
#else
void vips_half(const unsigned char* src, int w, int h, Buffer& dst, int& ow, int& oh) {
  box_half(src, w, h, dst, ow, oh);
}
#endif

void write_png(const std::string& path, const unsigned char* rgb, int w, int h) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return;
  }
  png_init_io(png, f);
  png_set_compression_level(png, 6);
  png_set_filter(png, 0, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) png_write_row(png, rgb + size_t(y) * w * 3);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  fclose(f);
}

void write_webp(const std::string& path, const unsigned char* rgb, int w, int h) {
  WebPConfig config;
  WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 80);
  config.method = 4;
  WebPPicture pic;
  WebPPictureInit(&pic);
  pic.use_argb = 1;
  pic.width = w, pic.height = h;
  WebPPictureImportRGB(&pic, rgb, w * 3);
  WebPMemoryWriter mw;
  WebPMemoryWriterInit(&mw);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &mw;
  if (WebPEncode(&config, &pic)) write_all(path, mw.mem, mw.size);
  WebPPictureFree(&pic);
  WebPMemoryWriterClear(&mw);
}

// 1000 x 400 RGBA with half the alpha, once per thread (nearest-neighbour sizing: the
// cheapest way, and a negligible cost next to the photographs).
std::vector<unsigned char> load_watermark(int& ww, int& wh) {
  std::vector<unsigned char> out;
  const char* path = getenv("WATERMARK");
  if (!path) return out;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) return out;
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> src(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, src.data(), 0, nullptr)) return out;
  ww = 1000, wh = 400;
  out.resize(size_t(ww) * wh * 4);
  for (int y = 0; y < wh; ++y)
    for (int x = 0; x < ww; ++x) {
      const unsigned char* s =
          src.data() + (size_t(y * int(image.height) / wh) * image.width + x * int(image.width) / ww) * 4;
      unsigned char* d = out.data() + (size_t(y) * ww + x) * 4;
      std::memcpy(d, s, 4);
      d[3] = (s[3] + 1) / 2;
    }
  return out;
}

void blend(unsigned char* rgb, int w, int h, const std::vector<unsigned char>& wm, int ww, int wh,
           int x0, int y0) {
  for (int y = 0; y < wh && y0 + y < h; ++y) {
    unsigned char* d = rgb + (size_t(y0 + y) * w + x0) * 3;
    const unsigned char* s = wm.data() + size_t(y) * ww * 4;
    for (int x = 0; x < ww && x0 + x < w; ++x, d += 3, s += 4) {
      const int a = s[3];
      for (int k = 0; k < 3; ++k) d[k] = (s[k] * a + d[k] * (255 - a) + 127) / 255;
    }
  }
}

void worker() {
  tjhandle dec = tjInitDecompress(), enc = tjInitCompress();
  std::vector<unsigned char> file;
  Buffer pixels, half;
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_cap = 0;
  int ww = 0, wh = 0;
  std::vector<unsigned char> wm;
  if (mode == "wm") wm = load_watermark(ww, wh);
  for (size_t i; (i = next_file++) < files.size();) {
    if (!read_all(files[i], file)) continue;
    int w, h, sub, cs;
    if (tjDecompressHeader3(dec, file.data(), file.size(), &w, &h, &sub, &cs)) continue;
    unsigned char* px = pixels.ensure(size_t(w) * h * 3);
    if (tjDecompress2(dec, file.data(), file.size(), px, w, 0, h, TJPF_RGB, 0)) continue;
    const unsigned char* img = px;
    int ow = w, oh = h, quality = 90;
    if (mode == "wm") blend(px, w, h, wm, ww, wh, 100, 100);
    if (mode.rfind("reduce", 0) == 0) {
      if (use_vips)
        vips_half(px, w, h, half, ow, oh);
      else
        box_half(px, w, h, half, ow, oh);
      img = half.p;
      quality = 85;
    }
    if (mode == "reduce-png") {
      write_png(out_name(files[i], "png"), img, ow, oh);
    } else if (mode == "reduce-webp") {
      write_webp(out_name(files[i], "webp"), img, ow, oh);
    } else {
      const unsigned long need = tjBufSize(ow, oh, TJSAMP_420);
      if (need > jpeg_cap) {
        tjFree(jpeg);
        jpeg = tjAlloc(int(need));
        jpeg_cap = need;
      }
      unsigned long size = jpeg_cap;
      if (tjCompress2(enc, img, ow, 0, oh, TJPF_RGB, &jpeg, &size, TJSAMP_420, quality,
                      TJFLAG_NOREALLOC) == 0)
        write_all(out_name(files[i], "jpg"), jpeg, size);
    }
  }
  tjFree(jpeg);
  tjDestroy(dec);
  tjDestroy(enc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: jobs_floor MODE OUT_DIR FILE...\n");
    return 2;
  }
  mode = argv[1];
  out_dir = argv[2];
  for (int i = 3; i < argc; ++i) files.emplace_back(argv[i]);
#ifdef WITH_VIPS
  use_vips = true;
  if (VIPS_INIT(argv[0])) return 1;
  vips_concurrency_set(1);
  vips_cache_set_max(0);
#endif
  const unsigned n = std::thread::hardware_concurrency();
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
#ifdef WITH_VIPS
  vips_shutdown();
#endif
  return 0;
}
