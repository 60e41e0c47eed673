// Not written yet: refuses every file with a plain text until its adapter lands.
#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {
Result<Size> size_hdr(std::span<const uint8_t>) { return fail("HDR support is not built yet"); }
Result<Image> decode_hdr(std::span<const uint8_t>, uint64_t) {
  return fail("HDR support is not built yet");
}
}  // namespace
const Codec hdr_codec{"HDR", size_hdr, decode_hdr, nullptr};
}  // namespace tessera::imaging
