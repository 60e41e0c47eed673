// TIFF through libtiff, on the file in memory. Reading takes the first directory. Grey and RGB
// images with 8- or 16-bit unsigned or 32-bit float samples, with or without one alpha sample,
// keep their colour type (float grey becomes float RGB, the only float types there are); 1-, 2-
// and 4-bit samples (bilevel and fax images among them) are scaled to 8 bits, and grey stored
// with white as zero is turned round. Associated alpha is turned into straight alpha. Anything
// else that libtiff's RGBA reader understands (palette, CMYK, YCbCr, ...) comes out as 8-bit
// RGBA. Rows are taken in the order the file stores them: the orientation tag is not applied.
//
// Writing stores every colour type as it is, uncompressed, alpha marked unassociated.
//
// libtiff reports faults through handlers: each open registers its own, and the process-wide
// ones (used where libtiff has no handle yet) are installed once; both keep the first message in
// a per-thread buffer, so nothing is printed and concurrent decodes do not mix their texts.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/pixels.h"

namespace tessera::imaging {
namespace {

thread_local std::string tiff_message;

void keep_message(const char* module, const char* fmt, va_list ap) {
  if (!tiff_message.empty()) return;
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  tiff_message = buf;
  if (tiff_message.empty()) tiff_message = module ? module : "unknown fault";
}

void global_error(const char* module, const char* fmt, va_list ap) {
  keep_message(module, fmt, ap);
}

int handle_error(TIFF*, void*, const char* module, const char* fmt, va_list ap) {
  keep_message(module, fmt, ap);
  return 1;
}
int handle_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

void install_global_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(global_error);
    TIFFSetWarningHandler(nullptr);
  });
}

struct Stream {
  const uint8_t* data = nullptr;  // reading
  size_t size = 0;
  Bytes* out = nullptr;  // writing
  uint64_t pos = 0;
};

tmsize_t stream_read(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<Stream*>(h);
  if (!s->data || n <= 0 || s->pos >= s->size) return 0;
  size_t k = std::min<uint64_t>(uint64_t(n), s->size - s->pos);
  std::memcpy(buf, s->data + s->pos, k);
  s->pos += k;
  return tmsize_t(k);
}
tmsize_t stream_write(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<Stream*>(h);
  if (!s->out || n < 0) return -1;
  try {
    if (s->pos + uint64_t(n) > s->out->size()) s->out->resize(s->pos + uint64_t(n));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::memcpy(s->out->data() + s->pos, buf, size_t(n));
  s->pos += uint64_t(n);
  return n;
}
toff_t stream_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Stream*>(h);
  const uint64_t end = s->out ? s->out->size() : s->size;
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : end;
  uint64_t target = base + off;  // negative offsets arrive as two's complement
  if (whence != SEEK_SET && int64_t(off) < 0 && uint64_t(-int64_t(off)) > base) return toff_t(-1);
  s->pos = target;
  return target;
}
int stream_close(thandle_t) {
  return 0;
}
toff_t stream_size(thandle_t h) {
  auto* s = static_cast<Stream*>(h);
  return s->out ? s->out->size() : s->size;
}
int stream_map(thandle_t h, void** base, toff_t* size) {
  auto* s = static_cast<Stream*>(h);
  if (!s->data) return 0;
  *base = const_cast<uint8_t*>(s->data);
  *size = s->size;
  return 1;
}
void stream_unmap(thandle_t, void*, toff_t) {}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

std::string with_message(const std::string& what) {
  return tiff_message.empty() ? what : what + ": " + tiff_message;
}

TiffHandle open_tiff(Stream& s, const char* mode, uint64_t max_alloc) {
  install_global_handlers();
  tiff_message.clear();
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> opts(TIFFOpenOptionsAlloc(),
                                                                    TIFFOpenOptionsFree);
  if (!opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), handle_error, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), handle_warning, nullptr);
  if (max_alloc) TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t(max_alloc));
  return TiffHandle(TIFFClientOpenExt("memory", mode, &s, stream_read, stream_write, stream_seek,
                                      stream_close, stream_size, stream_map, stream_unmap,
                                      opts.get()));
}

Result<Size> size_tiff(std::span<const uint8_t> file) {
  Stream s{file.data(), file.size()};
  TiffHandle tif = open_tiff(s, "r", kDecodeBudget);
  if (!tif) return fail(with_message("TIFF decoding failed"));
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
    return fail("TIFF decoding failed: the image has no width or height");
  return Size{w, h};
}

// Straight alpha from associated alpha, in place.
void unassociate(Image& im) {
  const size_t count = size_t(im.width()) * im.height();
  const int n = channels(im.type());
  const int a = n - 1;
  if (im.type() == ColorType::Rgba32F) {
    float* p = reinterpret_cast<float*>(im.data());
    for (size_t i = 0; i < count; ++i, p += 4)
      if (p[3] > 0)
        for (int c = 0; c < 3; ++c) p[c] /= p[3];
    return;
  }
  if (bytes_per_sample(im.type()) == 1) {
    uint8_t* p = im.data();
    for (size_t i = 0; i < count; ++i, p += n)
      if (p[a] && p[a] != 255)
        for (int c = 0; c < a; ++c) p[c] = uint8_t(std::min(255u, (p[c] * 255u + p[a] / 2) / p[a]));
    return;
  }
  uint16_t* p = reinterpret_cast<uint16_t*>(im.data());
  for (size_t i = 0; i < count; ++i, p += n)
    if (p[a] && p[a] != 65535)
      for (int c = 0; c < a; ++c)
        p[c] = uint16_t(std::min<uint64_t>(65535, (uint64_t(p[c]) * 65535 + p[a] / 2) / p[a]));
}

Result<Image> read_rgba_fallback(TIFF* tif, uint32_t w, uint32_t h, bool alpha, uint64_t budget) {
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(tif, emsg)) return fail(std::string("TIFF image not supported: ") + emsg);
  // The RGBA reader decodes a strip or a tile at a time (of every plane, when they are stored
  // apart) before converting it.
  uint16_t planar = PLANARCONFIG_CONTIG, spp = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  const uint64_t piece = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  auto claim =
      claim_budget(w, h, ColorType::Rgba8, budget,
                   piece * (planar == PLANARCONFIG_SEPARATE ? std::max<uint16_t>(spp, 1) : 1));
  if (!claim) return fail(claim.error());
  Image im(w, h, ColorType::Rgba8);
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT)
    orientation = ORIENTATION_TOPLEFT;
  // Asking for the file's own orientation keeps the rows as stored.
  if (!TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<uint32_t*>(im.data()), orientation, 1))
    return fail(with_message("TIFF decoding failed"));
  // The raster holds R, G, B, A bytes in memory order on little-endian machines.
  if constexpr (std::endian::native == std::endian::big) {
    uint8_t* p = im.data();
    for (size_t i = 0; i < im.size_bytes(); i += 4)
      std::swap(p[i], p[i + 3]), std::swap(p[i + 1], p[i + 2]);
  }
  if (alpha) unassociate(im);  // the RGBA reader associates alpha
  return im;
}

Result<Image> decode_tiff(std::span<const uint8_t> file, uint64_t budget) {
  try {
    Stream s{file.data(), file.size()};
    TiffHandle handle = open_tiff(s, "r", std::max<uint64_t>(budget, 64u << 20));
    if (!handle) return fail(with_message("TIFF decoding failed"));
    TIFF* tif = handle.get();
    uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h))
      return fail("TIFF decoding failed: the image has no width or height");
    if (w == 0 || h == 0) return fail("TIFF decoding failed: the image has no pixels");
    uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG,
             photometric = 0xffff, extra_count = 0;
    uint16_t* extras = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extras);
    const bool alpha =
        extra_count >= 1 && extras &&
        (extras[0] == EXTRASAMPLE_ASSOCALPHA || extras[0] == EXTRASAMPLE_UNASSALPHA ||
         extras[0] == EXTRASAMPLE_UNSPECIFIED);
    const bool associated = alpha && extras[0] == EXTRASAMPLE_ASSOCALPHA;
    const bool white_zero = photometric == PHOTOMETRIC_MINISWHITE;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || white_zero;
    const bool rgb = photometric == PHOTOMETRIC_RGB;
    const int colours = grey ? 1 : 3;
    const bool layout_ok = (grey || rgb) && extra_count <= 1 && spp == colours + (alpha ? 1 : 0) &&
                           (extra_count == 0 || alpha);
    const bool integer =
        format == SAMPLEFORMAT_UINT && (bps == 1 || bps == 2 || bps == 4 || bps == 8 || bps == 16);
    const bool floating = format == SAMPLEFORMAT_IEEEFP && bps == 32 && !white_zero;
    if (!layout_ok || !(integer || floating)) return read_rgba_fallback(tif, w, h, alpha, budget);

    ColorType type;
    if (floating)
      type = alpha ? ColorType::Rgba32F : ColorType::Rgb32F;
    else if (bps <= 8)
      type = grey ? (alpha ? ColorType::La8 : ColorType::L8)
                  : (alpha ? ColorType::Rgba8 : ColorType::Rgb8);
    else
      type = grey ? (alpha ? ColorType::La16 : ColorType::L16)
                  : (alpha ? ColorType::Rgba16 : ColorType::Rgb16);
    // One tile, or one line, is decoded at a time beside the image.
    auto claim = claim_budget(w, h, type, budget,
                              TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFScanlineSize64(tif));
    if (!claim) return fail(claim.error());

    const size_t sb = bps < 8 ? 1 : bps / 8;  // bytes per sample in the image
    const int out_n = channels(type);
    const bool spread = floating && grey;  // grey float fills R, G and B
    const bool separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
    const int file_n = separate ? 1 : spp;  // samples per pixel in one buffer
    // Bytes of `count` pixels of one buffer's samples; rows of packed samples end on a byte.
    auto packed_bytes = [&](uint64_t count) { return (count * file_n * bps + 7) / 8; };
    Image im(w, h, type);
    // Copies `count` pixels of samples [first, first + file_n) from a decoded buffer.
    auto place = [&](const uint8_t* src, uint32_t y, uint32_t x0, uint32_t count, int first) {
      uint8_t* row = im.row(y);
      if (bps < 8) {
        // Packed from the highest bit down, scaled so that the largest value gives 255.
        const unsigned mask = (1u << bps) - 1, scale = 255 / mask;
        uint8_t* px = row + size_t(x0) * out_n + first;
        for (size_t j = 0, n = size_t(count) * file_n; j < n; ++j) {
          const size_t bit = j * bps;
          const unsigned v = src[bit / 8] >> (8 - bps - bit % 8) & mask;
          px[j / file_n * out_n + j % file_n] = uint8_t(v * scale);
        }
        return;
      }
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* px = row + size_t(x0 + i) * out_n * sb;
        for (int k = 0; k < file_n; ++k) {
          const int sample = first + k;
          const uint8_t* from = src + (size_t(i) * file_n + k) * sb;
          if (spread && sample == 0) {
            for (int c = 0; c < 3; ++c) std::memcpy(px + c * sb, from, sb);
          } else {
            std::memcpy(px + size_t(spread ? 3 : sample) * sb, from, sb);
          }
        }
      }
    };
    const int passes = separate ? spp : 1;
    if (TIFFIsTiled(tif)) {
      uint32_t tw = 0, th = 0;
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
      const uint64_t tile_size = TIFFTileSize64(tif), tile_row = TIFFTileRowSize64(tif);
      if (tw == 0 || th == 0 || tile_size == 0 || tile_row < packed_bytes(tw) ||
          tile_size < tile_row * th)
        return fail(with_message("TIFF decoding failed: damaged tile layout"));
      if (tile_size > std::max<uint64_t>(budget, 64u << 20)) return fail("Memory limit exceeded");
      std::vector<uint8_t> buf(tile_size);
      for (int pass = 0; pass < passes; ++pass)
        for (uint32_t ty = 0; ty < h; ty += th)
          for (uint32_t tx = 0; tx < w; tx += tw) {
            if (TIFFReadTile(tif, buf.data(), tx, ty, 0, uint16_t(pass)) < 0)
              return fail(with_message("TIFF decoding failed"));
            const uint32_t cw = std::min(tw, w - tx), ch = std::min(th, h - ty);
            for (uint32_t r = 0; r < ch; ++r)
              place(buf.data() + size_t(r) * tile_row, ty + r, tx, cw, pass);
          }
    } else {
      const uint64_t line = TIFFScanlineSize64(tif);
      if (line < packed_bytes(w))
        return fail(with_message("TIFF decoding failed: damaged strip layout"));
      std::vector<uint8_t> buf(line);
      for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < h; ++y) {
          if (TIFFReadScanline(tif, buf.data(), y, uint16_t(pass)) < 0)
            return fail(with_message("TIFF decoding failed"));
          place(buf.data(), y, 0, w, pass);
        }
    }
    if (white_zero) {
      // Grey runs from white at zero; alpha samples are as any other.
      const size_t count = size_t(w) * h, stride = size_t(out_n);
      if (sb == 1) {
        for (size_t i = 0; i < count; ++i) im.data()[i * stride] ^= 0xFF;
      } else {
        auto* p = reinterpret_cast<uint16_t*>(im.data());
        for (size_t i = 0; i < count; ++i) p[i * stride] ^= 0xFFFF;
      }
    }
    if (associated) unassociate(im);
    return im;
  } catch (const std::bad_alloc&) {
    return fail("Out of memory while decoding a TIFF image");
  }
}

Result<void> check_tiff(uint32_t width, uint32_t height, ColorType) {
  if (width == 0 || height == 0) return fail("Cannot write TIFF: the image has no pixels");
  return {};
}

Result<Bytes> encode_tiff(const Image& im) {
  if (auto ok = check_tiff(im.width(), im.height(), im.type()); !ok) return fail(ok.error());
  try {
    Bytes out;
    Stream s{nullptr, 0, &out};
    {
      TiffHandle handle = open_tiff(s, im.size_bytes() > (uint64_t(1) << 31) ? "w8" : "w", 0);
      if (!handle) return fail(with_message("TIFF encoding failed"));
      TIFF* tif = handle.get();
      const ColorType t = im.type();
      const int n = channels(t);
      const bool alpha = has_alpha(t);
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, im.width());
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, im.height());
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(n));
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(bytes_per_sample(t) * 8));
      TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
                   uint16_t(is_float(t) ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                   uint16_t(n <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB));
      TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
      TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE));
      TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
      if (alpha) {
        uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), &kind);
      }
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
      std::vector<uint8_t> row(im.row_bytes());
      for (uint32_t y = 0; y < im.height(); ++y) {
        std::memcpy(row.data(), im.row(y), row.size());
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0)
          return fail(with_message("TIFF encoding failed"));
      }
      if (!TIFFWriteDirectory(tif)) return fail(with_message("TIFF encoding failed"));
    }
    if (!tiff_message.empty()) return fail(with_message("TIFF encoding failed"));
    return out;
  } catch (const std::bad_alloc&) {
    return fail("Out of memory while encoding a TIFF image");
  }
}

}  // namespace
const Codec tiff_codec{"TIFF", size_tiff, decode_tiff, encode_tiff, check_tiff};
}  // namespace tessera::imaging
