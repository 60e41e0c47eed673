// Not written yet: refuses every file with a plain text until its adapter lands.
#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {
Result<Size> size_tiff(std::span<const uint8_t>) { return fail("TIFF support is not built yet"); }
Result<Image> decode_tiff(std::span<const uint8_t>, uint64_t) {
  return fail("TIFF support is not built yet");
}
}  // namespace
const Codec tiff_codec{"TIFF", size_tiff, decode_tiff, nullptr};
}  // namespace tessera::imaging
