// Not written yet: refuses every file with a plain text until its adapter lands.
#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {
Result<Size> size_farbfeld(std::span<const uint8_t>) { return fail("FARBFELD support is not built yet"); }
Result<Image> decode_farbfeld(std::span<const uint8_t>, uint64_t) {
  return fail("FARBFELD support is not built yet");
}
}  // namespace
const Codec farbfeld_codec{"FARBFELD", size_farbfeld, decode_farbfeld, nullptr};
}  // namespace tessera::imaging
