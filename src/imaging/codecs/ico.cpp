// ICO, read and written in-house. Reading takes the first image of the directory: a PNG entry
// through the PNG codec (its colour type kept), a BMP entry (the bitmap reader of dib.h, every
// header and depth it reads, uncompressed or with bit fields) as 8-bit RGBA, with the AND mask
// as alpha unless the pixels carry an alpha of their own. Cursor files (type 2) read the same
// way.
//
// Writing stores one PNG entry (the PNG codec's defaults, colour type kept, float as 16-bit);
// an icon side is at most 256 pixels.
#include <algorithm>
#include <new>
#include <string>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/dib.h"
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

constexpr dib::Words kWords{
    "ICO bitmap header is invalid: ", "ICO bitmap decoding failed: ", "ICO bitmaps"};

// The bitmap of an entry: a DIB without the file header, its height doubled for the AND mask
// that follows the pixels.
Result<dib::Layout> bitmap_layout(std::span<const uint8_t> d) {
  auto l = dib::parse(d, std::nullopt, kWords, true);
  if (!l) return fail(l.error());
  if (l->encoding == dib::Encoding::Rle8 || l->encoding == dib::Encoding::Rle4)
    return fail("Compressed ICO bitmaps are not supported");
  return l;
}

Result<Size> size_ico(std::span<const uint8_t> file) {
  auto entry = first_entry(file);
  if (!entry) return fail(entry.error());
  if (is_png(*entry)) return png_codec.read_size(*entry);
  auto l = bitmap_layout(*entry);
  if (!l) return fail(l.error());
  return Size{l->width, l->height};
}

Result<Image> decode_dib(std::span<const uint8_t> d, uint64_t budget) {
  auto parsed = bitmap_layout(d);
  if (!parsed) return fail(parsed.error());
  const dib::Layout& l = *parsed;
  auto claim = claim_budget(l.width, l.height, ColorType::Rgba8, budget);
  if (!claim) return fail(claim.error());
  if (auto ok = dib::check_data(d, l, kWords); !ok) return fail(ok.error());
  const uint32_t w = l.width, h = l.height;
  Image im(w, h, ColorType::Rgba8);
  if (auto ok = dib::decode(d, l, im, kWords); !ok) return fail(ok.error());

  bool any_alpha = false;
  if (l.alpha)
    for (uint32_t y = 0; y < h && !any_alpha; ++y)
      for (uint32_t x = 0; x < w; ++x) any_alpha |= im.row(y)[x * 4 + 3] != 0;
  // The AND mask (1 = transparent) decides alpha unless the pixels brought their own; pixels
  // whose alpha is 0 throughout had none to give.
  const uint64_t mask_at = l.pixels_at + l.stride * h;
  const uint64_t mask_stride = (uint64_t(w) + 31) / 32 * 4;
  const bool has_mask = mask_at <= d.size() && (d.size() - mask_at) / mask_stride >= h;
  if (has_mask && !any_alpha) {
    for (uint32_t y = 0; y < h; ++y) {
      const uint32_t file_row = l.top_down ? y : h - 1 - y;
      const uint8_t* m = d.data() + mask_at + file_row * mask_stride;
      uint8_t* out = im.row(y);
      for (uint32_t x = 0; x < w; ++x) out[x * 4 + 3] = (m[x / 8] >> (7 - (x & 7)) & 1) ? 0 : 255;
    }
  } else if (l.alpha && !any_alpha) {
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
