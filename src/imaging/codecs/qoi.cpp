// Not written yet: refuses every file with a plain text until its adapter lands.
#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {
Result<Size> size_qoi(std::span<const uint8_t>) { return fail("QOI support is not built yet"); }
Result<Image> decode_qoi(std::span<const uint8_t>, uint64_t) {
  return fail("QOI support is not built yet");
}
}  // namespace
const Codec qoi_codec{"QOI", size_qoi, decode_qoi, nullptr};
}  // namespace tessera::imaging
