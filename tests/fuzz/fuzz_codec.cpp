// One libFuzzer target per decoder: the whole input is handed to the codec as a file of its
// format. The header read and the decode must fail cleanly or succeed on any input, within the
// budget; a decoded image small enough is encoded again where the format is also written. A
// decoder that can decode a rectangle on its own must give the whole decode's pixels there, and
// fail cleanly or succeed on a file that the whole decode refuses. A file that decodes must
// give the decoded image's sides from the header read too, and the header read as the folder
// listing does it (a head of the file, TIFF through its piecewise reader) must fail or agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "imaging/codecs/codec.h"
#include "imaging/io.h"

namespace {
// Smaller than the program's budget, so that hostile sizes are refused quickly and many inputs
// run per second; the budget logic itself is the same.
constexpr uint64_t kFuzzBudget = 64ull << 20;

uint64_t hash_of(std::span<const uint8_t> file) {
  uint64_t hash = 14695981039346656037ull;
  for (uint8_t b : file) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

// A rectangle inside a w x h image, picked from a hash of the whole input, so that every
// mutation moves it (a format's last bytes are often fixed, as PNG's IEND chunk).
tessera::imaging::Rect pick_rect(std::span<const uint8_t> file, uint32_t w, uint32_t h) {
  uint64_t hash = hash_of(file);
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

bool same(const tessera::imaging::Size& a, const tessera::imaging::Size& b) {
  return a.width == b.width && a.height == b.height;
}

// The sizes the folder listing reads from the file's head, which must be those of the whole
// file wherever they succeed.
void check_partial_size_reads(const tessera::imaging::Codec& codec, std::span<const uint8_t> file,
                              const tessera::Result<tessera::imaging::Size>& whole) {
  using namespace tessera::imaging;
  if constexpr (Format::TESSERA_FUZZ_FORMAT == Format::Tiff) {
    auto pieces = read_tiff_size(file.size(), [file](uint64_t offset, std::span<uint8_t> out) {
      const size_t n =
          offset < file.size() ? std::min(out.size(), size_t(file.size() - offset)) : 0;
      if (n) std::memcpy(out.data(), file.data() + offset, n);
      return tessera::Result<size_t>(n);
    });
    if (pieces.has_value() != whole.has_value() || (pieces && !same(*pieces, *whole))) std::abort();
    return;
  }
  // A head of every length a hash of the file picks; PNM heads lose their trailing digits, which
  // might be a number cut short, as the listing does.
  for (size_t n :
       {size_t(hash_of(file) % (file.size() + 1)), std::min<size_t>(file.size(), 4096)}) {
    if constexpr (Format::TESSERA_FUZZ_FORMAT == Format::Pnm)
      while (n > 0 && file[n - 1] >= '0' && file[n - 1] <= '9') --n;
    auto head = codec.read_size(file.first(n));
    if (head && (!whole || !same(*head, *whole))) std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessera::imaging;
  const Codec& codec = codec_for(Format::TESSERA_FUZZ_FORMAT);
  std::span<const uint8_t> file(data, size);
  auto header = codec.read_size(file);
  auto image = codec.decode(file, kFuzzBudget);
  if (image && (!header || header->width != image->width() || header->height != image->height()))
    std::abort();
  check_partial_size_reads(codec, file, header);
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
