// Not written yet: refuses every file with a plain text until its adapter lands.
#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {
Result<Size> size_bmp(std::span<const uint8_t>) { return fail("BMP support is not built yet"); }
Result<Image> decode_bmp(std::span<const uint8_t>, uint64_t) {
  return fail("BMP support is not built yet");
}
}  // namespace
const Codec bmp_codec{"BMP", size_bmp, decode_bmp, nullptr};
}  // namespace tessera::imaging
