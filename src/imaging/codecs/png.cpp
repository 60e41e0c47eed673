// Not written yet: refuses every file with a plain text until its adapter lands.
#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {
Result<Size> size_png(std::span<const uint8_t>) { return fail("PNG support is not built yet"); }
Result<Image> decode_png(std::span<const uint8_t>, uint64_t) {
  return fail("PNG support is not built yet");
}
}  // namespace
const Codec png_codec{"PNG", size_png, decode_png, nullptr};
}  // namespace tessera::imaging
