// Radiance HDR through stb: read as 32-bit float RGB (values above 1 kept); written from float
// RGB, with integer images scaled to [0, 1] and alpha dropped.
#include <cfloat>
#include <cmath>

#include "imaging/codecs/stb_adapter.h"
#include "imaging/convert.h"

namespace tessera::imaging {
namespace {

bool is_hdr(std::span<const uint8_t> file) {
  return file.size() <= size_t(INT_MAX) && stbi_is_hdr_from_memory(file.data(), int(file.size()));
}

Result<Size> size_hdr(std::span<const uint8_t> file) {
  if (!is_hdr(file)) return fail("Radiance HDR header is invalid: no signature");
  auto i = stb::info("Radiance HDR", file);
  if (!i) return fail(i.error());
  return Size{uint32_t(i->width), uint32_t(i->height)};
}

Result<Image> decode_hdr(std::span<const uint8_t> file, uint64_t budget) {
  // stbi_loadf would turn any 8-bit format into float with a gamma curve: HDR files only.
  if (!is_hdr(file)) return fail("Radiance HDR header is invalid: no signature");
  try {
    auto i = stb::info("Radiance HDR", file);
    if (!i) return fail(i.error());
    if (auto ok = check_budget(i->width, i->height, ColorType::Rgb32F, budget); !ok)
      return fail(ok.error());
    int w = 0, h = 0, comp = 0;
    std::unique_ptr<float, decltype(&stbi_image_free)> px(
        stbi_loadf_from_memory(file.data(), int(file.size()), &w, &h, &comp, 3), &stbi_image_free);
    if (!px) return fail("Radiance HDR decoding failed: " + stb::reason());
    if (w != i->width || h != i->height)
      return fail("Radiance HDR decoding failed: inconsistent header");
    Image image(uint32_t(w), uint32_t(h), ColorType::Rgb32F);
    std::memcpy(image.data(), px.get(), image.size_bytes());
    return image;
  } catch (const std::bad_alloc&) {
    return fail("Radiance HDR decoding ran out of memory");
  }
}

Result<Bytes> encode_hdr(const Image& source) {
  if (auto ok = stb::check_writable("Radiance HDR", source); !ok) return fail(ok.error());
  try {
    auto rgb = convert(source, ColorType::Rgb32F);
    if (!rgb) return fail(rgb.error());
    // RGBE holds neither negative nor infinite values.
    auto* f = reinterpret_cast<float*>(rgb->data());
    for (size_t i = 0, n = size_t(rgb->width()) * rgb->height() * 3; i < n; ++i) {
      if (!(f[i] > 0.0f))
        f[i] = 0.0f;
      else if (f[i] > FLT_MAX)
        f[i] = FLT_MAX;
    }
    stb::Sink sink;
    if (!stbi_write_hdr_to_func(&stb::Sink::write, &sink, int(rgb->width()), int(rgb->height()), 3,
                                f) ||
        sink.failed)
      return fail("Radiance HDR encoding failed");
    return std::move(sink.bytes);
  } catch (const std::bad_alloc&) {
    return fail("Radiance HDR encoding ran out of memory");
  }
}

}  // namespace
const Codec hdr_codec{"Radiance HDR", size_hdr, decode_hdr, encode_hdr};
}  // namespace tessera::imaging
