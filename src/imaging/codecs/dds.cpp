// Not written yet: refuses every file with a plain text until its adapter lands.
#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {
Result<Size> size_dds(std::span<const uint8_t>) { return fail("DDS support is not built yet"); }
Result<Image> decode_dds(std::span<const uint8_t>, uint64_t) {
  return fail("DDS support is not built yet");
}
}  // namespace
const Codec dds_codec{"DDS", size_dds, decode_dds, nullptr};
}  // namespace tessera::imaging
