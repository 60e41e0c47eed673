// Not written yet: refuses every file with a plain text until its adapter lands.
#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {
Result<Size> size_jpeg(std::span<const uint8_t>) { return fail("JPEG support is not built yet"); }
Result<Image> decode_jpeg(std::span<const uint8_t>, uint64_t) {
  return fail("JPEG support is not built yet");
}
}  // namespace
const Codec jpeg_codec{"JPEG", size_jpeg, decode_jpeg, nullptr};
}  // namespace tessera::imaging
