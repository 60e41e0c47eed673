// Farbfeld: "farbfeld", width and height as 32-bit big-endian, then RGBA with 16-bit big-endian
// samples, rows top to bottom. Every colour type is written as 16-bit RGBA.
#include <new>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/pixels.h"

namespace tessera::imaging {
namespace {

constexpr size_t kHeader = 16;

Result<Size> size_farbfeld(std::span<const uint8_t> file) {
  if (file.size() < kHeader || std::memcmp(file.data(), "farbfeld", 8) != 0)
    return fail("Invalid Farbfeld file: the 16-byte header is missing or damaged");
  // Width sits at bytes 8 to 11 and height at bytes 12 to 15 of the header.
  return Size{pixels::load_u32be(file.data() + 8), pixels::load_u32be(file.data() + 12)};
}

Result<Image> decode_farbfeld(std::span<const uint8_t> file, uint64_t budget) {
  auto size = size_farbfeld(file);
  if (!size) return fail(size.error());
  // The budget is claimed before any pixel memory is allocated, so an oversized header fails here.
  auto claim = claim_budget(size->width, size->height, ColorType::Rgba16, budget);
  if (!claim) return fail(claim.error());
  const uint64_t need = uint64_t(size->width) * size->height * 8;
  // Subtracting the header cannot underflow, because size_farbfeld has already required at least
  // 16 bytes.
  if (file.size() - kHeader < need)
    return fail("Invalid Farbfeld file: the pixel data is truncated");
  try {
    Image im(size->width, size->height, ColorType::Rgba16);
    const uint8_t* s = file.data() + kHeader;
    uint8_t* d = im.data();
    // File and image both hold R, G, B, A as 2-byte samples, so offset i is the same in source and
    // destination.
    for (uint64_t i = 0; i < need; i += 2) {
      // Bytes 0x12, 0x34 give 0x1234, and memcpy stores it in native order without needing aligned
      // access.
      uint16_t v = uint16_t(s[i] << 8 | s[i + 1]);
      std::memcpy(d + i, &v, 2);
    }
    return im;
  } catch (const std::bad_alloc&) {
    return fail("Out of memory while decoding a Farbfeld image");
  }
}

Result<Bytes> encode_farbfeld(const Image& im) {
  try {
    // The byte size divided by bytes per pixel is the pixel count, and each pixel takes 8 bytes in
    // the file.
    Bytes out(kHeader + im.size_bytes() / bytes_per_pixel(im.type()) * 8);
    std::memcpy(out.data(), "farbfeld", 8);
    pixels::store_u32be(out.data() + 8, im.width());
    pixels::store_u32be(out.data() + 12, im.height());
    uint8_t* d = out.data() + kHeader;
    const size_t count = size_t(im.width()) * im.height();
    for (size_t i = 0; i < count; ++i, d += 8) {
      uint16_t s[4];
      pixels::rgba16_at(im, i, s);
      for (int c = 0; c < 4; ++c) {
        // The high byte goes first, so 0x1234 is written as 0x12, 0x34.
        d[2 * c] = uint8_t(s[c] >> 8);
        d[2 * c + 1] = uint8_t(s[c]);
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail("Out of memory while encoding a Farbfeld image");
  }
}

}  // namespace
const Codec farbfeld_codec{"Farbfeld", size_farbfeld, decode_farbfeld, encode_farbfeld};
}  // namespace tessera::imaging
