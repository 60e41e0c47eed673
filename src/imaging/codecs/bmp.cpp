// BMP through stb: read as 8-bit grey, RGB or RGBA; written as 24-bit or, with alpha, 32-bit.
// Run-length encoded files (which stb does not read) are decoded here into 8-bit RGB, pixels that
// the runs skip taking the first palette colour.
#include <vector>

#include "imaging/codecs/stb_adapter.h"
#include "imaging/convert.h"

namespace tessera::imaging {
namespace {

uint32_t le32(std::span<const uint8_t> f, size_t at) {
  return f[at] | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24;
}

// 1 for RLE8, 2 for RLE4, 0 for anything else (left to stb).
uint32_t rle_kind(std::span<const uint8_t> f) {
  if (f.size() < 54 || le32(f, 14) < 40) return 0;
  uint32_t compression = le32(f, 30);
  uint16_t bpp = uint16_t(f[28] | f[29] << 8);
  if ((compression == 1 && bpp == 8) || (compression == 2 && bpp == 4)) return compression;
  return 0;
}

Result<Image> decode_rle(std::span<const uint8_t> f, uint64_t budget, uint32_t kind) {
  const char* damaged = "BMP decoding failed: the run-length data is damaged";
  uint32_t header = le32(f, 14), offset = le32(f, 10), colours = le32(f, 46);
  int32_t w = int32_t(le32(f, 18)), h = int32_t(le32(f, 22));
  bool top_down = h < 0;
  if (w <= 0 || h == 0 || h == INT32_MIN) return fail("BMP header is invalid: bad size");
  uint32_t height = uint32_t(top_down ? -h : h), width = uint32_t(w);
  // The palette indices are gathered first, one byte a pixel beside the result.
  auto claim = claim_budget(width, height, ColorType::Rgb8, budget, uint64_t(width) * height);
  if (!claim) return fail(claim.error());
  uint32_t max_colours = kind == 1 ? 256 : 16;
  if (colours == 0 || colours > max_colours) colours = max_colours;
  uint64_t palette_at = 14 + uint64_t(header);
  std::vector<uint8_t> palette(size_t(max_colours) * 3, 0);
  for (uint32_t i = 0; i < colours && palette_at + 4 * i + 3 <= f.size(); ++i) {
    palette[i * 3 + 0] = f[palette_at + 4 * i + 2];
    palette[i * 3 + 1] = f[palette_at + 4 * i + 1];
    palette[i * 3 + 2] = f[palette_at + 4 * i + 0];
  }
  std::vector<uint8_t> index(size_t(width) * height, 0);
  size_t pos = offset;
  uint64_t x = 0, y = 0;  // y counts rows in file order
  auto put = [&](uint8_t v) {
    if (x < width && y < height) index[size_t(y) * width + x] = v;
    ++x;
  };
  for (;;) {
    if (pos + 2 > f.size()) break;  // a missing end marker ends the picture where it is
    uint8_t count = f[pos], value = f[pos + 1];
    pos += 2;
    if (count > 0) {
      for (uint32_t i = 0; i < count; ++i)
        put(kind == 1 ? value : (i % 2 == 0 ? value >> 4 : value & 0x0f));
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of picture
      break;
    } else if (value == 2) {  // move right and down
      if (pos + 2 > f.size()) return fail(damaged);
      x += f[pos];
      y += f[pos + 1];
      pos += 2;
    } else {  // a literal run of `value` pixels, padded to a 16-bit boundary
      size_t bytes = kind == 1 ? value : (value + 1u) / 2;
      if (pos + bytes > f.size()) return fail(damaged);
      for (uint32_t i = 0; i < value; ++i)
        put(kind == 1 ? f[pos + i] : (i % 2 == 0 ? f[pos + i / 2] >> 4 : f[pos + i / 2] & 0x0f));
      pos += bytes + (bytes & 1);
    }
    if (y >= height) break;
  }
  Image image(width, height, ColorType::Rgb8);
  for (uint32_t row = 0; row < height; ++row) {
    uint8_t* out = image.row(top_down ? row : height - 1 - row);
    const uint8_t* in = &index[size_t(row) * width];
    for (uint32_t i = 0; i < width; ++i) std::memcpy(out + i * 3, &palette[in[i] * 3u], 3);
  }
  return image;
}

bool is_bmp(std::span<const uint8_t> file) {
  return file.size() >= 2 && file[0] == 'B' && file[1] == 'M';
}

Result<Size> size_bmp(std::span<const uint8_t> file) {
  if (!is_bmp(file)) return fail("BMP header is invalid: no BMP signature");
  auto i = stb::info("BMP", file);
  if (!i) return fail(i.error());
  return Size{uint32_t(i->width), uint32_t(i->height)};
}

Result<Image> decode_bmp(std::span<const uint8_t> file, uint64_t budget) {
  // stb would take any format it knows; only a BMP is read here.
  if (!is_bmp(file)) return fail("BMP header is invalid: no BMP signature");
  if (uint32_t kind = rle_kind(file)) {
    try {
      return decode_rle(file, budget, kind);
    } catch (const std::bad_alloc&) {
      return fail("BMP decoding ran out of memory");
    }
  }
  // The budget first: "Memory limit exceeded" is decided from the header alone.
  {
    auto info = stb::info("BMP", file);
    if (!info) return fail(info.error());
    if (auto ok =
            check_budget(info->width, info->height, stb::type_for_channels(info->comp), budget);
        !ok)
      return fail(ok.error());
  }
  // An uncompressed file must hold its rows (the last one may lack its padding): stb would
  // allocate the whole image for a few bytes claiming a large size and fill it with zeros.
  if (file.size() >= 54 && le32(file, 14) >= 40) {
    uint32_t compression = le32(file, 30);
    uint64_t bpp = uint16_t(file[28] | file[29] << 8);
    int64_t w = int32_t(le32(file, 18)), h = int32_t(le32(file, 22));
    if ((compression == 0 || compression == 3) && w > 0 && h != 0 && h != INT32_MIN && bpp) {
      uint64_t stride = (uint64_t(w) * bpp + 31) / 32 * 4;
      uint64_t rows = uint64_t(h < 0 ? -h : h);
      if (uint64_t(le32(file, 10)) + stride * rows > file.size() + stride)
        return fail("BMP decoding failed: the file is truncated");
    }
  }
  return stb::decode8("BMP", file, budget);
}

Result<Bytes> encode_bmp(const Image& source) {
  return stb::encode8("BMP", source, &stbi_write_bmp_to_func);
}

Result<void> check_bmp(uint32_t width, uint32_t height, ColorType type) {
  return stb::check_writable("BMP", width, height, type);
}

}  // namespace
const Codec bmp_codec{"BMP", size_bmp, decode_bmp, encode_bmp, check_bmp};
}  // namespace tessera::imaging
