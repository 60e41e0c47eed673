// PNG through libspng: every integer colour type and depth kept, palettes expanded to RGB (RGBA
// when a tRNS chunk gives the entries alpha), a tRNS chunk turned into an alpha channel.
#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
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

  auto claim = claim_budget(ihdr.width, ihdr.height, type, budget);
  if (!claim) return fail(claim.error());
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

// The header of an image of one of the eight integer types.
spng_ihdr header_for(const Image& image) {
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
  return ihdr;
}

// libspng's defaults (zlib level 6, adaptive filters), or with `fast` zlib level 1 and the Up
// filter on every row.
Result<Bytes> encode_png_spng(const Image& image, spng_ihdr ihdr, bool fast) {
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return fail("PNG encoder could not be created");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (fast) {
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
  }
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

Result<Bytes> encode_png_impl(const Image& image) {
  if (is_float(image.type()))
    return fail(std::string("PNG cannot hold ") + color_type_name(image.type()) + " images");
  if (image.empty()) return fail("PNG cannot hold an image of zero width or height");
  return encode_png_spng(image, header_for(image), false);
}

Result<Bytes> encode_png(const Image& image) {
  try {
    return encode_png_impl(image);
  } catch (const std::bad_alloc&) {
    return fail("PNG encoding ran out of memory");
  }
}

// --- The fast encoder for PNGs that stay inside the program (data URLs).
//
// Every row takes the Up filter (a byte-wise difference from the row above, no per-row filter
// search) and the whole stream is compressed in one call by libdeflate at its fastest level. On
// photographs this gives about the size of zlib level 6 with adaptive filters at a fraction of
// the time. Images whose filtered rows would take more than this are streamed through libspng
// at zlib level 1 instead, so that no second copy of a huge image is held.
constexpr size_t kWholeStreamLimit = size_t(256) << 20;

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One filtered row: the filter byte, then each byte minus the byte above it (PNG's Up filter),
// 16-bit samples in big-endian order as PNG stores them.
void filter_row_up(const uint8_t* row, const uint8_t* above, size_t n, bool deep,
                   uint8_t* __restrict out, uint8_t* be_row, uint8_t* be_above) {
  out[0] = 2;
  if (deep) {
    // `be_above` holds the row above already swapped (or zeros for the first row).
    for (size_t i = 0; i < n; i += 2) be_row[i] = row[i + 1], be_row[i + 1] = row[i];
    row = be_row;
    above = be_above;
  }
  if (above)
    for (size_t i = 0; i < n; ++i) out[1 + i] = uint8_t(row[i] - above[i]);
  else
    std::memcpy(out + 1, row, n);
}

// Large temporaries live in image buffers: mapped on their own with huge pages and not
// zero-filled, where a vector would fault in and clear every 4 KiB page first.
Image scratch_bytes(size_t n) {
  return Image(uint32_t(n), 1, ColorType::L8);
}

Result<void> encode_png_fast_impl(const Image& image,
                                  const std::function<void(std::span<const uint8_t>)>& sink) {
  if (is_float(image.type()))
    return fail(std::string("PNG cannot hold ") + color_type_name(image.type()) + " images");
  if (image.empty()) return fail("PNG cannot hold an image of zero width or height");
  const spng_ihdr ihdr = header_for(image);
  const size_t row = image.row_bytes(), h = image.height();
  if (row + 1 > kWholeStreamLimit / h) {
    auto png = encode_png_spng(image, ihdr, true);
    if (!png) return fail(png.error());
    sink(*png);
    return {};
  }

  const bool deep = ihdr.bit_depth == 16;
  Image filtered = scratch_bytes((row + 1) * h);
  Bytes swapped(deep ? 2 * row : 0);  // this row and the row above in PNG's byte order
  for (size_t y = 0; y < h; ++y) {
    uint8_t* be_row = deep ? swapped.data() + (y % 2) * row : nullptr;
    uint8_t* be_above = deep && y ? swapped.data() + ((y + 1) % 2) * row : nullptr;
    filter_row_up(image.row(uint32_t(y)), y ? image.row(uint32_t(y - 1)) : nullptr, row, deep,
                  filtered.data() + y * (row + 1), be_row, be_above);
  }

  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(1));
  if (!compressor) return fail("PNG encoding ran out of memory");
  const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered.size_bytes());
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  constexpr size_t kHead = sizeof kSignature + 25 + 8;  // signature, IHDR, IDAT's length and type
  Image file = scratch_bytes(kHead + bound + 4 + 12);
  uint8_t* p = file.data();
  std::memcpy(p, kSignature, sizeof kSignature);
  uint8_t* ihdr_chunk = p + sizeof kSignature;
  put_u32(ihdr_chunk, 13);
  std::memcpy(ihdr_chunk + 4, "IHDR", 4);
  uint8_t* head = ihdr_chunk + 8;
  put_u32(head, ihdr.width);
  put_u32(head + 4, ihdr.height);
  head[8] = ihdr.bit_depth, head[9] = ihdr.color_type;
  head[10] = head[11] = head[12] = 0;  // deflate, adaptive filtering, no interlace
  put_u32(head + 13, libdeflate_crc32(0, ihdr_chunk + 4, 17));

  // The zlib stream goes straight into the IDAT chunk's data; length and CRC around it.
  uint8_t* idat = ihdr_chunk + 25;
  const size_t len = libdeflate_zlib_compress(compressor.get(), filtered.data(),
                                              filtered.size_bytes(), idat + 8, bound);
  if (len == 0 || len > UINT32_MAX) return fail("PNG encoding failed: the stream did not fit");
  put_u32(idat, uint32_t(len));
  std::memcpy(idat + 4, "IDAT", 4);
  put_u32(idat + 8 + len, libdeflate_crc32(0, idat + 4, 4 + len));
  uint8_t* iend = idat + 12 + len;
  put_u32(iend, 0);
  std::memcpy(iend + 4, "IEND", 4);
  put_u32(iend + 8, libdeflate_crc32(0, iend + 4, 4));
  sink({p, size_t(iend + 12 - p)});
  return {};
}

}  // namespace

Result<void> encode_png_fast_to(const Image& image,
                                const std::function<void(std::span<const uint8_t>)>& sink) {
  try {
    return encode_png_fast_impl(image, sink);
  } catch (const std::bad_alloc&) {
    return fail("PNG encoding ran out of memory");
  }
}

Result<Bytes> encode_png_fast(const Image& image) {
  Bytes out;
  auto done = encode_png_fast_to(
      image, [&](std::span<const uint8_t> png) { out.assign(png.begin(), png.end()); });
  if (!done) return fail(done.error());
  return out;
}

const Codec png_codec{"PNG", size_png, decode_png, encode_png};
}  // namespace tessera::imaging
