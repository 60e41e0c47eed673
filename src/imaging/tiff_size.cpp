// The size of a TIFF file read piece by piece: libtiff asks for the header and the first
// directory through client procedures that read at the offsets it names, so a file of any size
// is neither mapped nor read whole, and a file that shrinks meanwhile gives a short read (a
// damaged-file failure), never a fault.
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "imaging/io.h"

namespace tessera::imaging {
namespace {

struct Source {
  const ReadAt* read_at;
  uint64_t size;
  uint64_t pos = 0;
  std::string message;  // libtiff's first complaint
};

tmsize_t source_read(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<Source*>(h);
  if (n <= 0 || s->pos >= s->size) return 0;
  auto got = (*s->read_at)(s->pos, {static_cast<uint8_t*>(buf), size_t(n)});
  if (!got) {
    if (s->message.empty()) s->message = got.error();
    return -1;
  }
  s->pos += *got;
  return tmsize_t(*got);
}
tmsize_t source_write(thandle_t, void*, tmsize_t) {
  return -1;
}
toff_t source_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : s->size;
  if (whence != SEEK_SET && int64_t(off) < 0 && uint64_t(-int64_t(off)) > base) return toff_t(-1);
  s->pos = base + off;  // negative offsets arrive as two's complement
  return s->pos;
}
int source_close(thandle_t) {
  return 0;
}
toff_t source_size(thandle_t h) {
  return static_cast<Source*>(h)->size;
}
int source_map(thandle_t, void**, toff_t*) {
  return 0;  // never mapped: every read goes through source_read
}
void source_unmap(thandle_t, void*, toff_t) {}

int keep_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<Source*>(user);
  if (s->message.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    s->message = buf[0] ? buf : (module ? module : "unknown fault");
  }
  return 1;
}
int ignore_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

}  // namespace

Result<Size> read_tiff_size(uint64_t size, const ReadAt& read_at) {
  Source s{&read_at, size};
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> opts(TIFFOpenOptionsAlloc(),
                                                                    TIFFOpenOptionsFree);
  if (!opts) return fail("TIFF decoding failed");
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), keep_error, &s);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), ignore_warning, &s);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t(kDecodeBudget));
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
      TIFFClientOpenExt("file", "rm", &s, source_read, source_write, source_seek, source_close,
                        source_size, source_map, source_unmap, opts.get()),
      TIFFClose);
  if (!tif)
    return fail(s.message.empty() ? "TIFF decoding failed" : "TIFF decoding failed: " + s.message);
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
    return fail("TIFF decoding failed: the image has no width or height");
  return Size{w, h};
}

}  // namespace tessera::imaging
