// One libFuzzer target per decoder: the whole input is handed to the codec as a file of its
// format. The header read and the decode must fail cleanly or succeed on any input, within the
// budget; a decoded image small enough is encoded again where the format is also written. A
// decoder that can decode a rectangle on its own must give the whole decode's pixels there, and
// fail cleanly or succeed on a file that the whole decode refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "imaging/codecs/codec.h"

namespace {
// Smaller than the program's budget, so that hostile sizes are refused quickly and many inputs
// run per second; the budget logic itself is the same.
constexpr uint64_t kFuzzBudget = 64ull << 20;

// A rectangle inside a w x h image, picked from a hash of the whole input, so that every
// mutation moves it (a format's last bytes are often fixed, as PNG's IEND chunk).
tessera::imaging::Rect pick_rect(std::span<const uint8_t> file, uint32_t w, uint32_t h) {
  uint64_t hash = 14695981039346656037ull;
  for (uint8_t b : file) hash = (hash ^ b) * 1099511628211ull;
  uint32_t v[4];
  for (uint32_t& x : v) {
    x = uint32_t(hash >> 32);
    hash = hash * 6364136223846793005ull + 1442695040888963407ull;
  }
  tessera::imaging::Rect r;
  r.x = v[0] % w;
  r.y = v[1] % h;
  r.width = 1 + v[2] % (w - r.x);
  r.height = 1 + v[3] % (h - r.y);
  return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessera::imaging;
  const Codec& codec = codec_for(Format::TESSERA_FUZZ_FORMAT);
  std::span<const uint8_t> file(data, size);
  auto header = codec.read_size(file);
  auto image = codec.decode(file, kFuzzBudget);
  // A rectangle may stop before the damage that fails the whole decode: it must fail cleanly
  // or succeed there too.
  if (!image && codec.decode_rect && header && header->width && header->height)
    (void)codec.decode_rect(file, pick_rect(file, header->width, header->height), kFuzzBudget);
  if (image && codec.decode_rect && !image->empty()) {
    const Rect r = pick_rect(file, image->width(), image->height());
    if (auto part = codec.decode_rect(file, r, kFuzzBudget)) {
      const size_t bpp = size_t(bytes_per_pixel(image->type()));
      if (part->type() != image->type() || part->width() != r.width || part->height() != r.height)
        std::abort();
      for (uint32_t y = 0; y < r.height; ++y)
        if (std::memcmp(part->row(y), image->row(r.y + y) + r.x * bpp, part->row_bytes()) != 0)
          std::abort();
    }
  }
  if (image && codec.encode && image->size_bytes() <= (256u << 10)) (void)codec.encode(*image);
  return 0;
}
