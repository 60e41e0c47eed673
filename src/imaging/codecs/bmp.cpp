// BMP through stb: read as 8-bit grey, RGB or RGBA; written as 24-bit or, with alpha, 32-bit.
#include "imaging/codecs/stb_adapter.h"
#include "imaging/convert.h"

namespace tessera::imaging {
namespace {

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
  return stb::decode8("BMP", file, budget);
}

Result<Bytes> encode_bmp(const Image& source) {
  if (auto ok = stb::check_writable("BMP", source); !ok) return fail(ok.error());
  // BMP holds 8-bit samples and has no grey with alpha: that becomes RGBA.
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
  stb::Sink sink;
  if (!stbi_write_bmp_to_func(&stb::Sink::write, &sink, int(image->width()), int(image->height()),
                              channels(target), image->data()) ||
      sink.failed)
    return fail("BMP encoding failed");
  return std::move(sink.bytes);
}

}  // namespace
const Codec bmp_codec{"BMP", size_bmp, decode_bmp, encode_bmp};
}  // namespace tessera::imaging
