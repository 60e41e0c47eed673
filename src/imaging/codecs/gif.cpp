// Not written yet: refuses every file with a plain text until its adapter lands.
#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {
Result<Size> size_gif(std::span<const uint8_t>) { return fail("GIF support is not built yet"); }
Result<Image> decode_gif(std::span<const uint8_t>, uint64_t) {
  return fail("GIF support is not built yet");
}
}  // namespace
const Codec gif_codec{"GIF", size_gif, decode_gif, nullptr};
}  // namespace tessera::imaging
