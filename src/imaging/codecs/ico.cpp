// Not written yet: refuses every file with a plain text until its adapter lands.
#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {
Result<Size> size_ico(std::span<const uint8_t>) { return fail("ICO support is not built yet"); }
Result<Image> decode_ico(std::span<const uint8_t>, uint64_t) {
  return fail("ICO support is not built yet");
}
}  // namespace
const Codec ico_codec{"ICO", size_ico, decode_ico, nullptr};
}  // namespace tessera::imaging
