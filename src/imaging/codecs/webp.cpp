// Not written yet: refuses every file with a plain text until its adapter lands.
#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {
Result<Size> size_webp(std::span<const uint8_t>) { return fail("WEBP support is not built yet"); }
Result<Image> decode_webp(std::span<const uint8_t>, uint64_t) {
  return fail("WEBP support is not built yet");
}
}  // namespace
const Codec webp_codec{"WEBP", size_webp, decode_webp, nullptr};
}  // namespace tessera::imaging
