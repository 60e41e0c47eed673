// Not written yet: refuses every file with a plain text until its adapter lands.
#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {
Result<Size> size_tga(std::span<const uint8_t>) { return fail("TGA support is not built yet"); }
Result<Image> decode_tga(std::span<const uint8_t>, uint64_t) {
  return fail("TGA support is not built yet");
}
}  // namespace
const Codec tga_codec{"TGA", size_tga, decode_tga, nullptr};
}  // namespace tessera::imaging
