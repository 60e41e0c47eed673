// One libFuzzer target per decoder: the whole input is handed to the codec as a file of its
// format. The header read and the decode must fail cleanly or succeed on any input, within the
// budget; a decoded image small enough is encoded again where the format is also written.
#include <cstddef>
#include <cstdint>
#include <span>

#include "imaging/codecs/codec.h"

namespace {
// Smaller than the program's budget, so that hostile sizes are refused quickly and many inputs
// run per second; the budget logic itself is the same.
constexpr uint64_t kFuzzBudget = 64ull << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessera::imaging;
  const Codec& codec = codec_for(Format::TESSERA_FUZZ_FORMAT);
  std::span<const uint8_t> file(data, size);
  (void)codec.read_size(file);
  auto image = codec.decode(file, kFuzzBudget);
  if (image && codec.encode && image->size_bytes() <= (256u << 10)) (void)codec.encode(*image);
  return 0;
}
