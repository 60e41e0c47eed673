// BMP: read by the bitmap reader of our own (dib.h) into 8-bit RGB, or RGBA where the header
// gives an alpha mask; written through stb as 24-bit or, with alpha, as 32-bit with a V4 header
// whose masks include alpha.
#include "imaging/codecs/dib.h"
#include "imaging/codecs/pixels.h"
#include "imaging/codecs/stb_adapter.h"

namespace tessera::imaging {
namespace {

constexpr size_t kFileHeader = 14;
constexpr dib::Words kWords{"BMP header is invalid: ", "BMP decoding failed: ", "BMP files"};

bool is_bmp(std::span<const uint8_t> file) {
  return file.size() >= 2 && file[0] == 'B' && file[1] == 'M';
}

// The info header follows the 14-byte file header, whose offset field says where the pixels
// begin.
Result<dib::Layout> layout_of(std::span<const uint8_t> file) {
  if (!is_bmp(file)) return fail(std::string(kWords.header) + "no BMP signature");
  if (file.size() < kFileHeader)
    return fail(std::string(kWords.header) + "the header is truncated");
  const uint64_t offset = pixels::load_u32le(file.data() + 10);
  std::optional<uint64_t> pixels_at;
  if (offset >= kFileHeader) pixels_at = offset - kFileHeader;
  return dib::parse(file.subspan(kFileHeader), pixels_at, kWords);
}

Result<Size> size_bmp(std::span<const uint8_t> file) {
  auto l = layout_of(file);
  if (!l) return fail(l.error());
  return Size{l->width, l->height};
}

Result<Image> decode_bmp(std::span<const uint8_t> file, uint64_t budget) {
  auto l = layout_of(file);
  if (!l) return fail(l.error());
  // "Memory limit exceeded" is decided from the header alone, before the data is looked at.
  if (auto ok = check_budget(l->width, l->height, l->type(), budget); !ok) return fail(ok.error());
  const auto d = file.subspan(kFileHeader);
  // A few bytes claiming a large picture are refused before anything is allocated.
  if (auto ok = dib::check_data(d, *l, kWords); !ok) return fail(ok.error());
  auto claim = claim_budget(l->width, l->height, l->type(), budget);
  if (!claim) return fail(claim.error());
  try {
    Image image(l->width, l->height, l->type());
    if (auto ok = dib::decode(d, *l, image, kWords); !ok) return fail(ok.error());
    return image;
  } catch (const std::bad_alloc&) {
    return fail("BMP decoding ran out of memory");
  }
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
