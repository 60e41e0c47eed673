// Not written yet: refuses every file with a plain text until its adapter lands.
#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {
Result<Size> size_exr(std::span<const uint8_t>) { return fail("EXR support is not built yet"); }
Result<Image> decode_exr(std::span<const uint8_t>, uint64_t) {
  return fail("EXR support is not built yet");
}
}  // namespace
const Codec exr_codec{"EXR", size_exr, decode_exr, nullptr};
}  // namespace tessera::imaging
