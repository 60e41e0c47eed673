// TGA through stb: read as 8-bit grey, RGB or RGBA (RLE and the origin bit honoured); written
// RLE-compressed, grey with alpha as RGBA since readers misread TGA's 16-bit grey+alpha.
// TGA has no signature, so the header's fields are checked here before stb sees the file:
// stb would otherwise decode any other format it knows that carries a .tga name.
#include "imaging/codecs/stb_adapter.h"
#include "imaging/convert.h"

namespace tessera::imaging {
namespace {

Result<Size> parse_header(std::span<const uint8_t> f) {
  if (f.size() < 18) return fail("TGA header is invalid: the file is too short");
  uint8_t cmap_type = f[1], image_type = f[2], cmap_bits = f[7], bpp = f[16];
  uint32_t width = f[12] | uint32_t(f[13]) << 8, height = f[14] | uint32_t(f[15]) << 8;
  bool mapped = image_type == 1 || image_type == 9;
  bool truecolor = image_type == 2 || image_type == 10;
  bool grey = image_type == 3 || image_type == 11;
  if (cmap_type > 1 || !(mapped || truecolor || grey))
    return fail("TGA header is invalid: unknown image type");
  if (mapped && (cmap_type != 1 || (bpp != 8 && bpp != 16) ||
                 (cmap_bits != 15 && cmap_bits != 16 && cmap_bits != 24 && cmap_bits != 32)))
    return fail("TGA header is invalid: bad colour map");
  if (truecolor && bpp != 15 && bpp != 16 && bpp != 24 && bpp != 32)
    return fail("TGA header is invalid: unsupported pixel depth");
  if (grey && bpp != 8 && bpp != 16) return fail("TGA header is invalid: unsupported pixel depth");
  if (width == 0 || height == 0) return fail("TGA header is invalid: zero width or height");
  return Size{width, height};
}

Result<Size> size_tga(std::span<const uint8_t> file) {
  return parse_header(file);
}

Result<Image> decode_tga(std::span<const uint8_t> file, uint64_t budget) {
  auto h = parse_header(file);
  if (!h) return fail(h.error());
  // The budget first: "Memory limit exceeded" is decided from the header alone.
  {
    auto info = stb::info("TGA", file);
    if (!info) return fail(info.error());
    if (auto ok =
            check_budget(info->width, info->height, stb::type_for_channels(info->comp), budget);
        !ok)
      return fail(ok.error());
  }
  // The pixel data must be there: uncompressed it is every pixel, run-length encoded at least
  // one packet per 128 pixels. stb would otherwise allocate and fill the whole image.
  uint64_t bytes_pp = (uint64_t(file[16]) + 7) / 8, pixels = uint64_t(h->width) * h->height;
  uint64_t least = file[2] >= 9 ? (pixels + 127) / 128 * (1 + bytes_pp) : pixels * bytes_pp;
  if (18 + uint64_t(file[0]) + least > file.size())
    return fail("TGA decoding failed: the file is truncated");
  return stb::decode8("TGA", file, budget);
}

Result<void> check_tga(uint32_t width, uint32_t height, ColorType type) {
  if (width > 65535 || height > 65535)
    return fail("TGA cannot hold an image wider or higher than 65535 pixels");
  return stb::check_writable("TGA", width, height, type);
}

Result<Bytes> encode_tga(const Image& source) {
  if (auto ok = check_tga(source.width(), source.height(), source.type()); !ok)
    return fail(ok.error());
  return stb::encode8("TGA", source, &stbi_write_tga_to_func);
}

}  // namespace
const Codec tga_codec{"TGA", size_tga, decode_tga, encode_tga, check_tga};
}  // namespace tessera::imaging
