#pragma once
// Shared pieces of the adapters over stb_image_write (BMP, TGA, Radiance HDR), which write
// those formats; our own readers decode them.
// Debian's libstb holds the implementation; only the declarations are included here. The
// writers' settings are process-wide globals in stb and are left at their defaults.
#include <stb_image_write.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "imaging/codecs/codec.h"
#include "imaging/convert.h"

namespace tessera::imaging::stb {

// Collects what an stb writer produces; a failed allocation is remembered, not thrown through C.
struct Sink {
  Bytes bytes;
  bool failed = false;
  static void write(void* ctx, void* data, int size) {
    auto* s = static_cast<Sink*>(ctx);
    if (s->failed || size <= 0) return;
    try {
      auto* p = static_cast<const uint8_t*>(data);
      s->bytes.insert(s->bytes.end(), p, p + size);
    } catch (const std::bad_alloc&) {
      s->failed = true;
    }
  }
};

inline Result<void> check_writable(const char* format, uint32_t width, uint32_t height,
                                   ColorType type) {
  if (width == 0 || height == 0)
    return fail(std::string(format) + " cannot hold an image of zero width or height");
  if (width > uint32_t(INT_MAX) / 4 || height > uint32_t(INT_MAX) / 4 ||
      uint64_t(width) * height * uint64_t(bytes_per_pixel(type)) > uint64_t(INT_MAX))
    return fail(std::string(format) + " cannot hold an image this large");
  return {};
}
inline Result<void> check_writable(const char* format, const Image& image) {
  return check_writable(format, image.width(), image.height(), image.type());
}

// An 8-bit file through one of stb's writers (BMP, TGA): samples scaled to 8 bits, and grey with
// alpha widened to RGBA, which neither format holds.
using Writer = int (*)(stbi_write_func*, void*, int, int, int, const void*);
inline Result<Bytes> encode8(const char* format, const Image& source, Writer write) {
  if (auto ok = check_writable(format, source); !ok) return fail(ok.error());
  ColorType target = eight_bit_type(source.type());
  if (target == ColorType::La8) target = ColorType::Rgba8;
  Image converted;
  const Image* image = &source;
  if (target != source.type()) {
    auto c = convert(source, target);
    if (!c) return fail(c.error());
    converted = std::move(*c);
    image = &converted;
  }
  Sink sink;
  if (!write(&Sink::write, &sink, int(image->width()), int(image->height()), channels(target),
             image->data()) ||
      sink.failed)
    return fail(std::string(format) + " encoding failed");
  return std::move(sink.bytes);
}

}  // namespace tessera::imaging::stb
