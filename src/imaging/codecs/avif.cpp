// Not written yet: refuses every file with a plain text until its adapter lands.
#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {
Result<Size> size_avif(std::span<const uint8_t>) { return fail("AVIF support is not built yet"); }
Result<Image> decode_avif(std::span<const uint8_t>, uint64_t) {
  return fail("AVIF support is not built yet");
}
}  // namespace
const Codec avif_codec{"AVIF", size_avif, decode_avif, nullptr};
}  // namespace tessera::imaging
