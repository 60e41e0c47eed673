// PNG through libspng: every integer colour type and depth kept, palettes expanded to RGB (RGBA
// when a tRNS chunk gives the entries alpha), a tRNS chunk turned into an alpha channel.
#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

// Ancillary chunks (text, ICC profiles, ...) may not make the decoder hold more than this.
constexpr size_t kChunkLimit = 64u << 20;

std::string png_error(const char* what, int err) {
  return std::string("PNG ") + what + ": " + spng_strerror(err);
}

Result<Ctx> open(std::span<const uint8_t> file, spng_ihdr& ihdr) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return fail("PNG decoder could not be created");
  spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkLimit);
  int err = spng_set_png_buffer(ctx.get(), const_cast<uint8_t*>(file.data()), file.size());
  if (!err) err = spng_get_ihdr(ctx.get(), &ihdr);
  if (err) return fail(png_error("header is invalid", err));
  return ctx;
}

Result<Size> size_png(std::span<const uint8_t> file) {
  spng_ihdr ihdr{};
  auto ctx = open(file, ihdr);
  if (!ctx) return fail(ctx.error());
  return Size{ihdr.width, ihdr.height};
}

Result<Image> decode_png_impl(std::span<const uint8_t> file, uint64_t budget) {
  spng_ihdr ihdr{};
  auto opened = open(file, ihdr);
  if (!opened) return fail(opened.error());
  spng_ctx* ctx = opened->get();

  // The budget is decided from IHDR alone first (for the smallest type the file can give), so
  // a huge image is refused before the decoder reads any further chunk.
  {
    bool deep16 = ihdr.bit_depth == 16;
    ColorType least = ColorType::L8;
    switch (ihdr.color_type) {
      case SPNG_COLOR_TYPE_GRAYSCALE:
        least = deep16 ? ColorType::L16 : ColorType::L8;
        break;
      case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        least = deep16 ? ColorType::La16 : ColorType::La8;
        break;
      case SPNG_COLOR_TYPE_TRUECOLOR:
      case SPNG_COLOR_TYPE_INDEXED:
        least = deep16 ? ColorType::Rgb16 : ColorType::Rgb8;
        break;
      default:
        least = deep16 ? ColorType::Rgba16 : ColorType::Rgba8;
        break;
    }
    if (auto ok = check_budget(ihdr.width, ihdr.height, least, budget); !ok)
      return fail(ok.error());
  }

  spng_trns trns{};
  int trns_err = spng_get_trns(ctx, &trns);
  if (trns_err && trns_err != SPNG_ECHUNKAVAIL) return fail(png_error("file is damaged", trns_err));
  bool has_trns = trns_err == 0;
  bool deep = ihdr.bit_depth == 16;

  ColorType type;
  int fmt = SPNG_FMT_PNG;
  int flags = 0;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (has_trns) {
        type = deep ? ColorType::La16 : ColorType::La8;
        fmt = deep ? SPNG_FMT_GA16 : SPNG_FMT_GA8;
        flags = SPNG_DECODE_TRNS;
      } else {
        type = deep ? ColorType::L16 : ColorType::L8;
        fmt = deep ? SPNG_FMT_PNG : SPNG_FMT_G8;
      }
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      type = deep ? ColorType::La16 : ColorType::La8;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (has_trns) {
        type = deep ? ColorType::Rgba16 : ColorType::Rgba8;
        fmt = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
        flags = SPNG_DECODE_TRNS;
      } else {
        type = deep ? ColorType::Rgb16 : ColorType::Rgb8;
      }
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      type = deep ? ColorType::Rgba16 : ColorType::Rgba8;
      break;
    case SPNG_COLOR_TYPE_INDEXED:
      // Only a tRNS chunk gives palette entries alpha; without one the image is opaque RGB.
      type = has_trns ? ColorType::Rgba8 : ColorType::Rgb8;
      fmt = has_trns ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
      flags = has_trns ? SPNG_DECODE_TRNS : 0;
      break;
    default:
      return fail("PNG colour type is not supported");
  }

  if (auto ok = check_budget(ihdr.width, ihdr.height, type, budget); !ok) return fail(ok.error());
  size_t need = 0;
  if (int err = spng_decoded_image_size(ctx, fmt, &need))
    return fail(png_error("file is damaged", err));
  Image image(ihdr.width, ihdr.height, type);
  if (need != image.size_bytes()) return fail("PNG decoder gave an unexpected image size");
  if (int err = spng_decode_image(ctx, image.data(), image.size_bytes(), fmt, flags))
    return fail(png_error("file is damaged", err));
  return image;
}

Result<Image> decode_png(std::span<const uint8_t> file, uint64_t budget) {
  try {
    return decode_png_impl(file, budget);
  } catch (const std::bad_alloc&) {
    return fail("PNG decoding ran out of memory");
  }
}

Result<Bytes> encode_png_impl(const Image& image) {
  if (is_float(image.type()))
    return fail(std::string("PNG cannot hold ") + color_type_name(image.type()) + " images");
  if (image.empty()) return fail("PNG cannot hold an image of zero width or height");

  spng_ihdr ihdr{};
  ihdr.width = image.width();
  ihdr.height = image.height();
  ihdr.bit_depth = bytes_per_sample(image.type()) == 2 ? 16 : 8;
  switch (channels(image.type())) {
    case 1:
      ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
      break;
    case 2:
      ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
      break;
    case 3:
      ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
      break;
    default:
      ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
      break;
  }

  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return fail("PNG encoder could not be created");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  int err = spng_set_ihdr(ctx.get(), &ihdr);
  if (!err)
    err = spng_encode_image(ctx.get(), image.data(), image.size_bytes(), SPNG_FMT_PNG,
                            SPNG_ENCODE_FINALIZE);
  if (err) return fail(png_error("encoding failed", err));
  size_t len = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (!buf || err) {
    std::free(buf);
    return fail(png_error("encoding failed", err ? err : SPNG_EMEM));
  }
  std::unique_ptr<void, decltype(&std::free)> owned(buf, &std::free);
  const auto* bytes = static_cast<const uint8_t*>(buf);
  return Bytes(bytes, bytes + len);
}

Result<Bytes> encode_png(const Image& image) {
  try {
    return encode_png_impl(image);
  } catch (const std::bad_alloc&) {
    return fail("PNG encoding ran out of memory");
  }
}

}  // namespace
const Codec png_codec{"PNG", size_png, decode_png, encode_png};
}  // namespace tessera::imaging
