// Not written yet: refuses every file with a plain text until its adapter lands.
#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {
Result<Size> size_pnm(std::span<const uint8_t>) { return fail("PNM support is not built yet"); }
Result<Image> decode_pnm(std::span<const uint8_t>, uint64_t) {
  return fail("PNM support is not built yet");
}
}  // namespace
const Codec pnm_codec{"PNM", size_pnm, decode_pnm, nullptr};
}  // namespace tessera::imaging
