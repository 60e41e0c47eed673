// ICO, read and written in-house. Reading takes the first image of the directory: a PNG entry
// through the PNG codec (its colour type kept), a BMP entry (1, 4, 8, 16, 24 or 32 bits per
// pixel, the height doubled for the AND mask) as 8-bit RGBA, with the AND mask as alpha unless
// 32-bit pixels carry an alpha of their own. Cursor files (type 2) read the same way.
//
// Writing stores one PNG entry (the PNG codec's defaults, colour type kept, float as 16-bit);
// an icon side is at most 256 pixels.
#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/pixels.h"

namespace tessera::imaging {
namespace {

using pixels::load_u16le;
using pixels::load_u32le;

constexpr size_t kDirHeader = 6, kDirEntry = 16;

bool is_png(std::span<const uint8_t> data) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return data.size() >= 8 && std::memcmp(data.data(), sig, 8) == 0;
}

// The bytes of the first entry.
Result<std::span<const uint8_t>> first_entry(std::span<const uint8_t> file) {
  if (file.size() < kDirHeader + kDirEntry || load_u16le(file.data()) != 0 ||
      (load_u16le(file.data() + 2) != 1 && load_u16le(file.data() + 2) != 2))
    return fail("Invalid ICO file: the icon directory is missing or damaged");
  if (load_u16le(file.data() + 4) == 0) return fail("Invalid ICO file: the icon holds no image");
  const uint8_t* e = file.data() + kDirHeader;
  const uint64_t size = load_u32le(e + 8), offset = load_u32le(e + 12);
  if (offset >= file.size() || size == 0)
    return fail("Invalid ICO file: the first image lies outside the file");
  return file.subspan(size_t(offset), size_t(std::min<uint64_t>(size, file.size() - offset)));
}

struct Dib {
  uint32_t header_size, width, height;  // height of the image, without the mask
  bool bottom_up;
  uint16_t bpp;
  uint32_t compression, colours;
};

Result<Dib> parse_dib(std::span<const uint8_t> d) {
  if (d.size() < 40) return fail("Invalid ICO file: the bitmap header is truncated");
  Dib dib{};
  dib.header_size = load_u32le(d.data());
  const int32_t w = int32_t(load_u32le(d.data() + 4)), h2 = int32_t(load_u32le(d.data() + 8));
  dib.bpp = load_u16le(d.data() + 14);
  dib.compression = load_u32le(d.data() + 16);
  dib.colours = load_u32le(d.data() + 32);
  if (dib.header_size < 40 || dib.header_size > d.size())
    return fail("Invalid ICO file: the bitmap header is damaged");
  if (w <= 0 || h2 == 0 || h2 == INT32_MIN)
    return fail("Invalid ICO file: the bitmap has no pixels");
  dib.width = uint32_t(w);
  dib.bottom_up = h2 > 0;
  dib.height = uint32_t(h2 > 0 ? h2 : -int64_t(h2)) / 2;
  if (dib.height == 0) return fail("Invalid ICO file: the bitmap has no pixels");
  const bool ok_bpp = dib.bpp == 1 || dib.bpp == 4 || dib.bpp == 8 || dib.bpp == 16 ||
                      dib.bpp == 24 || dib.bpp == 32;
  if (!ok_bpp)
    return fail("ICO bitmaps with " + std::to_string(dib.bpp) +
                " bits per pixel are not supported");
  if (dib.compression != 0 && !(dib.compression == 3 && (dib.bpp == 16 || dib.bpp == 32)))
    return fail("Compressed ICO bitmaps are not supported");
  return dib;
}

Result<Size> size_ico(std::span<const uint8_t> file) {
  auto entry = first_entry(file);
  if (!entry) return fail(entry.error());
  if (is_png(*entry)) return png_codec.read_size(*entry);
  auto dib = parse_dib(*entry);
  if (!dib) return fail(dib.error());
  return Size{dib->width, dib->height};
}

Result<Image> decode_dib(std::span<const uint8_t> d, uint64_t budget) {
  auto parsed = parse_dib(d);
  if (!parsed) return fail(parsed.error());
  const Dib& dib = *parsed;
  auto claim = claim_budget(dib.width, dib.height, ColorType::Rgba8, budget);
  if (!claim) return fail(claim.error());
  const uint32_t w = dib.width, h = dib.height;
  size_t pos = dib.header_size;
  // 16- and 32-bit bitmaps with BI_BITFIELDS carry three masks after a 40-byte header.
  uint32_t masks[3] = {0x7C00, 0x03E0, 0x001F};
  if (dib.compression == 3) {
    // After a 40-byte header the masks follow it; longer headers hold them at the same place.
    if (d.size() < 52) return fail("Invalid ICO file: the bitmap masks are truncated");
    pos = std::max<size_t>(pos, 52);
    for (int i = 0; i < 3; ++i) masks[i] = load_u32le(d.data() + 40 + 4 * i);
  } else if (dib.bpp == 32) {
    masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
  }
  std::vector<std::array<uint8_t, 3>> palette;
  if (dib.bpp <= 8) {
    uint64_t count = dib.colours ? dib.colours : (1u << dib.bpp);
    if (count > 256) count = 256;
    if (d.size() - pos < count * 4)
      return fail("Invalid ICO file: the bitmap palette is truncated");
    for (uint64_t i = 0; i < count; ++i, pos += 4)
      palette.push_back({d[pos + 2], d[pos + 1], d[pos]});
  }
  const uint64_t stride = (uint64_t(w) * dib.bpp + 31) / 32 * 4;
  const uint64_t mask_stride = (uint64_t(w) + 31) / 32 * 4;
  if ((d.size() - pos) / stride < h)
    return fail("Invalid ICO file: the bitmap pixels are truncated");
  const uint8_t* xor_data = d.data() + pos;
  const bool has_mask = (d.size() - pos - stride * h) / mask_stride >= h;
  const uint8_t* and_data = xor_data + stride * h;

  auto channel = [](uint32_t v, uint32_t mask) -> uint8_t {
    if (!mask) return 0;
    int shift = std::countr_zero(mask);
    uint32_t bits = std::popcount(mask);
    uint32_t x = (v & mask) >> shift;
    if (bits >= 8) return uint8_t(x >> (bits - 8));
    uint32_t max = (1u << bits) - 1;
    return uint8_t((x * 255 + max / 2) / max);
  };

  Image im(w, h, ColorType::Rgba8);
  bool any_alpha = false;
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t file_row = dib.bottom_up ? h - 1 - y : y;
    const uint8_t* src = xor_data + file_row * stride;
    uint8_t* out = im.row(y);
    for (uint32_t x = 0; x < w; ++x, out += 4) {
      uint8_t a = 255;
      if (dib.bpp <= 8) {
        uint32_t index;
        if (dib.bpp == 8)
          index = src[x];
        else if (dib.bpp == 4)
          index = (src[x / 2] >> ((x & 1) ? 0 : 4)) & 15;
        else
          index = (src[x / 8] >> (7 - (x & 7))) & 1;
        if (index < palette.size()) {
          out[0] = palette[index][0], out[1] = palette[index][1], out[2] = palette[index][2];
        } else {
          out[0] = out[1] = out[2] = 0;
        }
      } else if (dib.bpp == 24) {
        const uint8_t* p = src + size_t(x) * 3;
        out[0] = p[2], out[1] = p[1], out[2] = p[0];
      } else if (dib.bpp == 16) {
        uint32_t v = load_u16le(src + size_t(x) * 2);
        for (int c = 0; c < 3; ++c) out[c] = channel(v, masks[c]);
      } else {
        uint32_t v = load_u32le(src + size_t(x) * 4);
        for (int c = 0; c < 3; ++c) out[c] = channel(v, masks[c]);
        a = uint8_t(v >> 24);
        any_alpha |= a != 0;
      }
      out[3] = a;
    }
  }
  // The AND mask (1 = transparent) decides alpha unless 32-bit pixels brought their own.
  if (has_mask && !(dib.bpp == 32 && any_alpha)) {
    for (uint32_t y = 0; y < h; ++y) {
      const uint32_t file_row = dib.bottom_up ? h - 1 - y : y;
      const uint8_t* m = and_data + file_row * mask_stride;
      uint8_t* out = im.row(y);
      for (uint32_t x = 0; x < w; ++x) out[x * 4 + 3] = (m[x / 8] >> (7 - (x & 7)) & 1) ? 0 : 255;
    }
  } else if (dib.bpp == 32 && !any_alpha) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) im.row(y)[x * 4 + 3] = 255;
  }
  return im;
}

Result<Image> decode_ico(std::span<const uint8_t> file, uint64_t budget) {
  auto entry = first_entry(file);
  if (!entry) return fail(entry.error());
  if (is_png(*entry)) return png_codec.decode(*entry, budget);
  try {
    return decode_dib(*entry, budget);
  } catch (const std::bad_alloc&) {
    return fail("Out of memory while decoding an ICO image");
  }
}

Result<void> check_ico(uint32_t width, uint32_t height, ColorType) {
  if (width == 0 || height == 0) return fail("Cannot write ICO: the image has no pixels");
  if (width > 256 || height > 256)
    return fail("Cannot write ICO: an icon is at most 256 x 256 pixels, this image is " +
                std::to_string(width) + " x " + std::to_string(height));
  return {};
}

Result<Bytes> encode_ico(const Image& im) {
  if (auto ok = check_ico(im.width(), im.height(), im.type()); !ok) return fail(ok.error());
  if (!png_codec.encode) return fail("Cannot write ICO: PNG writing is not available");
  try {
    Result<Bytes> png;
    if (is_float(im.type())) {
      png = png_codec.encode(
          pixels::widen(im, im.type() == ColorType::Rgb32F ? ColorType::Rgb16 : ColorType::Rgba16));
    } else {
      png = png_codec.encode(im);
    }
    if (!png) return fail(png.error());
    const int bits =
        channels(im.type()) * (is_float(im.type()) ? 16 : bytes_per_sample(im.type()) * 8);
    Bytes out(kDirHeader + kDirEntry);
    uint8_t* p = out.data();
    pixels::store_u16le(p, 0);
    pixels::store_u16le(p + 2, 1);
    pixels::store_u16le(p + 4, 1);
    p[6] = uint8_t(im.width() == 256 ? 0 : im.width());
    p[7] = uint8_t(im.height() == 256 ? 0 : im.height());
    p[8] = 0;  // no palette
    p[9] = 0;
    pixels::store_u16le(p + 10, 1);  // planes
    pixels::store_u16le(p + 12, uint16_t(bits));
    pixels::store_u32le(p + 14, uint32_t(png->size()));
    pixels::store_u32le(p + 18, uint32_t(kDirHeader + kDirEntry));
    out.insert(out.end(), png->begin(), png->end());
    return out;
  } catch (const std::bad_alloc&) {
    return fail("Out of memory while encoding an ICO image");
  }
}

}  // namespace
const Codec ico_codec{"ICO", size_ico, decode_ico, encode_ico, check_ico};
}  // namespace tessera::imaging
