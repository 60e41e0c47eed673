// QOI through qoi.h. The decoder writes straight into the decoded image's buffer: its one
// allocation is routed to the buffer prepared after the budget check.
#include <cstdlib>
#include <memory>
#include <new>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/pixels.h"

namespace {
// Handoff slot from decode_qoi to qoi_alloc. Being thread_local, concurrent decodes on different
// threads each keep their own buffer.
thread_local uint8_t* qoi_target = nullptr;
thread_local size_t qoi_target_size = 0;

// Hands qoi.h the prepared image buffer once, and only for a request of exactly its size. It then
// clears the slot so any later request falls back to malloc.
void* qoi_alloc(size_t n) {
  if (qoi_target && n == qoi_target_size) {
    uint8_t* p = qoi_target;
    qoi_target = nullptr;
    return p;
  }
  return std::malloc(n);
}
}  // namespace

#define QOI_NO_STDIO
// Every allocation inside qoi.h goes through qoi_alloc and every release through free, which is
// why the fallback uses malloc.
#define QOI_MALLOC(sz) qoi_alloc(sz)
#define QOI_FREE(p) std::free(p)
#define QOI_IMPLEMENTATION
#include <qoi.h>

namespace tessera::imaging {
namespace {

// 4 magic bytes, 4 for width, 4 for height, 1 for channels and 1 for colour space.
constexpr size_t kHeader = 14;

struct QoiHeader {
  uint32_t width, height;
  int channels;
};

Result<QoiHeader> parse_header(std::span<const uint8_t> file) {
  if (file.size() < kHeader || std::memcmp(file.data(), "qoif", 4) != 0)
    return fail("Invalid QOI file: the 14-byte header is missing or damaged");
  // Width and height are big-endian at offsets 4 and 8, and the channel count is byte 12. The
  // colour space byte is not checked here.
  QoiHeader h{pixels::load_u32be(file.data() + 4), pixels::load_u32be(file.data() + 8), file[12]};
  if (h.channels != 3 && h.channels != 4)
    return fail("Invalid QOI file: the header names " + std::to_string(h.channels) +
                " channels instead of 3 or 4");
  return h;
}

Result<Size> size_qoi(std::span<const uint8_t> file) {
  auto h = parse_header(file);
  if (!h) return fail(h.error());
  return Size{h->width, h->height};
}

Result<Image> decode_qoi(std::span<const uint8_t> file, uint64_t budget) {
  auto h = parse_header(file);
  if (!h) return fail(h.error());
  const ColorType type = h->channels == 4 ? ColorType::Rgba8 : ColorType::Rgb8;
  // The budget is only checked here, so the cheaper structural tests below can still refuse the
  // file before it is claimed.
  if (auto ok = check_budget(h->width, h->height, type, budget); !ok) return fail(ok.error());
  // Dividing avoids a 64-bit product: with width 20000, height must stay below QOI_PIXELS_MAX /
  // 20000.
  if (h->width == 0 || h->height == 0 || h->height >= QOI_PIXELS_MAX / h->width)
    return fail("Invalid QOI file: the image is empty or has more than 400 million pixels");
  // qoi_decode takes the file size as an int.
  if (file.size() > size_t(INT32_MAX)) return fail("Invalid QOI file: the file is too large");
  // One byte of chunk data stands for at most 62 pixels (a run): refuse a file far too short
  // for its pixels before allocating for them.
  if (file.size() < kHeader + 8 ||
      uint64_t(h->width) * h->height > (file.size() - kHeader - 8) * 62)
    return fail("Invalid QOI file: the pixel data is truncated");
  // For example, a 100-byte file leaves 78 bytes of chunks, enough for at most 4836 pixels, so a
  // 100×100 header is refused before this claim.
  auto claim = claim_budget(h->width, h->height, type, budget);
  if (!claim) return fail(claim.error());
  try {
    Image im(h->width, h->height, type);
    // The slot is set just before qoi_decode so its output allocation of width·height·channels
    // bytes lands in im. It is cleared afterwards so no later allocation on this thread can take
    // it.
    qoi_target = im.data();
    qoi_target_size = im.size_bytes();
    qoi_desc desc{};
    // Passing 0 keeps the channel count stored in the file, the same count that chose type above.
    void* px = qoi_decode(file.data(), int(file.size()), &desc, 0);
    qoi_target = nullptr;
    if (!px) return fail("Invalid QOI file: the pixel data could not be decoded");
    if (px != im.data()) {  // not expected: the sizes agree; keep the result either way
      std::memcpy(im.data(), px, im.size_bytes());
      std::free(px);
    }
    return im;
  } catch (const std::bad_alloc&) {
    // Clears the slot when constructing the Image threw before decoding began.
    qoi_target = nullptr;
    return fail("Out of memory while decoding a QOI image");
  }
}

// qoi_encode refuses width x height >= QOI_PIXELS_MAX in this form.
Result<void> check_qoi(uint32_t width, uint32_t height, ColorType) {
  // Also registered as the codec's pre-encode check, so a size can be refused before any
  // conversion work.
  if (width == 0 || height == 0) return fail("Cannot write QOI: the image has no pixels");
  if (height >= QOI_PIXELS_MAX / width)
    return fail("Cannot write QOI: images are limited to 400 million pixels");
  return {};
}

Result<Bytes> encode_qoi(const Image& im) {
  if (auto ok = check_qoi(im.width(), im.height(), im.type()); !ok) return fail(ok.error());
  try {
    const bool alpha = has_alpha(im.type());
    // QOI stores only 8-bit RGB or RGBA, so every other type is converted, keeping alpha when
    // present.
    const ColorType target = alpha ? ColorType::Rgba8 : ColorType::Rgb8;
    Image converted;
    const Image* src = &im;
    if (im.type() != target) {
      converted = pixels::widen(im, target);
      src = &converted;
    }
    // The colour space is always recorded as sRGB.
    qoi_desc desc{src->width(), src->height(), uint8_t(alpha ? 4 : 3), QOI_SRGB};
    int len = 0;
    void* data = qoi_encode(src->data(), &desc, &len);
    if (!data) return fail("Cannot write QOI: images are limited to 400 million pixels");
    // qoi_target is null here, so the encoder's buffer came from malloc. free releases it even if
    // building Bytes throws.
    std::unique_ptr<void, decltype(&std::free)> owner(data, &std::free);
    return Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + len);
  } catch (const std::bad_alloc&) {
    return fail("Out of memory while encoding a QOI image");
  }
}

}  // namespace
// Unlike PNM, this codec supplies check_qoi as a fifth entry.
const Codec qoi_codec{"QOI", size_qoi, decode_qoi, encode_qoi, check_qoi};
}  // namespace tessera::imaging
