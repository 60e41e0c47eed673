#include "imaging/codecs/dib.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>

#include "imaging/codecs/pixels.h"

namespace tessera::imaging::dib {
namespace {

using pixels::load_u16le;
using pixels::load_u32le;

// A mask is one run of set bits (or none).
bool contiguous(uint32_t mask) {
  if (mask == 0) return true;
  const uint32_t run = mask >> std::countr_zero(mask);
  return (run & (run + 1)) == 0;
}

// One bit-field channel scaled to 8 bits: through a table for up to 8 bits, else computed.
struct Channel {
  uint32_t mask = 0, max = 0;
  int shift = 0;
  std::array<uint8_t, 256> table{};

  explicit Channel(uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    const int bits = std::popcount(m);
    max = uint32_t((uint64_t(1) << bits) - 1);
    if (bits <= 8)
      for (uint32_t v = 0; v <= max; ++v) table[v] = uint8_t((v * 255u + max / 2) / max);
  }
  uint8_t operator()(uint32_t pixel) const {
    const uint32_t v = (pixel & mask) >> shift;
    if (max <= 255) return table[v];
    return uint8_t((uint64_t(v) * 255u + max / 2) / max);
  }
};

// Rows of palette indices, `Bits` bits each, most significant first.
template <int NC, int Bits>
void palette_row(const uint8_t* src, uint8_t* out, uint32_t width, const uint8_t* pal) {
  for (uint32_t x = 0; x < width; ++x, out += NC) {
    uint32_t index;
    if constexpr (Bits == 8) {
      index = src[x];
    } else {
      const uint32_t bit = x * Bits;
      index = (src[bit / 8] >> (8 - Bits - bit % 8)) & ((1u << Bits) - 1);
    }
    std::memcpy(out, pal + index * 4, NC);
  }
}

template <int NC>
void bgr_row(const uint8_t* src, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, src += 3, out += NC) {
    out[0] = src[2];
    out[1] = src[1];
    out[2] = src[0];
    if constexpr (NC == 4) out[3] = 255;
  }
}

template <int NC, int Bytes>
void bitfield_row(const uint8_t* src, uint8_t* out, uint32_t width, const Channel* ch, bool alpha) {
  for (uint32_t x = 0; x < width; ++x, src += Bytes, out += NC) {
    const uint32_t v = Bytes == 2 ? load_u16le(src) : load_u32le(src);
    out[0] = ch[0](v);
    out[1] = ch[1](v);
    out[2] = ch[2](v);
    if constexpr (NC == 4) out[3] = alpha ? ch[3](v) : 255;
  }
}

template <int NC>
void decode_rows(std::span<const uint8_t> d, const Layout& l, Image& out, const uint8_t* pal) {
  const Channel ch[4] = {Channel(l.masks[0]), Channel(l.masks[1]), Channel(l.masks[2]),
                         Channel(l.masks[3])};
  for (uint32_t y = 0; y < l.height; ++y) {
    const uint64_t file_row = l.top_down ? y : l.height - 1 - y;
    const uint8_t* src = d.data() + l.pixels_at + file_row * l.stride;
    uint8_t* row = out.row(y);
    switch (l.bpp) {
      case 1:
        palette_row<NC, 1>(src, row, l.width, pal);
        break;
      case 2:
        palette_row<NC, 2>(src, row, l.width, pal);
        break;
      case 4:
        palette_row<NC, 4>(src, row, l.width, pal);
        break;
      case 8:
        palette_row<NC, 8>(src, row, l.width, pal);
        break;
      case 24:
        bgr_row<NC>(src, row, l.width);
        break;
      case 16:
        bitfield_row<NC, 2>(src, row, l.width, ch, l.alpha);
        break;
      default:
        bitfield_row<NC, 4>(src, row, l.width, ch, l.alpha);
    }
  }
}

// How run-length data ends: with its end-of-picture marker or past the last row, cut off by the
// file's end after the last row was reached (the picture ends where it is), cut off before it,
// or with a command whose bytes are cut off.
enum class RunsEnd { Whole, CutInLastRow, Truncated, Damaged };

// Run-length data, written straight into the image; with NC 0 it is only walked, to learn how it
// ends before the image is allocated. The cursor only moves forward, so the pixels it passes
// without a run (moves, early ends) are filled as it passes them.
template <int NC>
RunsEnd walk_runs(std::span<const uint8_t> d, const Layout& l, Image* out, const uint8_t* pal) {
  const uint64_t w = l.width, h = l.height;
  const bool rle8 = l.encoding == Encoding::Rle8;
  uint64_t x = 0, y = 0;  // y counts rows in file order
  auto row = [&](uint64_t file_row) {
    return out->row(uint32_t(l.top_down ? file_row : h - 1 - file_row));
  };
  auto paint = [&](uint64_t from, uint64_t to, uint32_t index) {  // columns of row y
    if constexpr (NC > 0) {
      uint8_t* r = row(y);
      for (uint64_t i = std::min(from, w); i < std::min(to, w); ++i)
        std::memcpy(r + i * NC, pal + index * 4, NC);
    }
  };
  auto skip_to = [&](uint64_t to_y, uint64_t to_x) {
    for (; y < to_y && y < h; ++y, x = 0) paint(x, w, 0);
    if (y < h) paint(x, to_x, 0);
    x = to_x;
  };
  size_t pos = size_t(l.pixels_at);
  RunsEnd end = RunsEnd::Whole;
  while (y < h) {
    if (d.size() - pos < 2) {  // a missing end marker ends the picture where it is
      end = y + 1 >= h ? RunsEnd::CutInLastRow : RunsEnd::Truncated;
      break;
    }
    const uint8_t count = d[pos], value = d[pos + 1];
    pos += 2;
    if (count > 0) {  // a run of one index (RLE8) or two alternating ones (RLE4)
      if constexpr (NC > 0) {
        uint8_t* r = row(y);
        const uint64_t last = std::min<uint64_t>(x + count, w);
        for (uint64_t i = x, k = 0; i < last; ++i, ++k) {
          const uint32_t index = rle8 ? value : (k % 2 == 0 ? value >> 4 : value & 0x0f);
          std::memcpy(r + i * NC, pal + index * 4, NC);
        }
      }
      x += count;
    } else if (value == 0) {  // end of line
      skip_to(y + 1, 0);
    } else if (value == 1) {  // end of picture
      break;
    } else if (value == 2) {  // move right and down
      if (d.size() - pos < 2) {
        end = RunsEnd::Damaged;
        break;
      }
      const uint8_t dx = d[pos], dy = d[pos + 1];
      pos += 2;
      skip_to(y + dy, x + dx);
    } else {  // `value` literal indices, padded to a 16-bit boundary
      const size_t bytes = rle8 ? value : (value + 1u) / 2;
      if (d.size() - pos < bytes) {
        end = RunsEnd::Damaged;
        break;
      }
      if constexpr (NC > 0) {
        uint8_t* r = row(y);
        const uint8_t* src = d.data() + pos;
        const uint64_t last = std::min<uint64_t>(x + value, w);
        for (uint64_t i = x, k = 0; i < last; ++i, ++k) {
          const uint32_t index = rle8 ? src[k] : (k % 2 == 0 ? src[k / 2] >> 4 : src[k / 2] & 0x0f);
          std::memcpy(r + i * NC, pal + index * 4, NC);
        }
      }
      x += value;
      pos += std::min(bytes + (bytes & 1), d.size() - pos);
    }
  }
  if (end != RunsEnd::Damaged) skip_to(h, 0);  // whatever the data did not reach
  return end;
}

}  // namespace

Result<Layout> parse(std::span<const uint8_t> d, std::optional<uint64_t> pixels_at,
                     const Words& words, bool icon) {
  auto bad = [&](const std::string& why) { return fail(words.header + why); };
  auto unsupported = [&](const std::string& what) {
    return fail(std::string(words.files) + " with " + what + " are not supported");
  };
  if (d.size() < 4) return bad("the header is truncated");
  Layout l;
  const uint32_t hs = load_u32le(d.data());
  l.header_size = hs;
  const bool core = hs == 12;
  const bool windows = hs == 40 || hs == 52 || hs == 56 || hs == 108 || hs == 124;
  // OS/2 2.x headers hold the first fields of the Windows one, any length from 16 to 64 bytes;
  // their compression codes 3 and 4 mean Huffman and 24-bit runs, not bit fields.
  const bool os2 = !core && !windows && hs >= 16 && hs <= 64;
  if (!core && !windows && !os2) return bad("unknown header size " + std::to_string(hs));
  if (d.size() < hs) return bad("the header is truncated");

  int64_t width = 0, height = 0;
  uint32_t compression = 0, colours_used = 0;
  if (core) {
    width = load_u16le(d.data() + 4);
    height = load_u16le(d.data() + 6);
    l.bpp = load_u16le(d.data() + 10);
    l.entry_bytes = 3;
  } else {
    width = int32_t(load_u32le(d.data() + 4));
    height = int32_t(load_u32le(d.data() + 8));
    l.bpp = load_u16le(d.data() + 14);
    if (hs >= 20) compression = load_u32le(d.data() + 16);
    if (hs >= 36) colours_used = load_u32le(d.data() + 32);
  }
  if (width <= 0 || height == 0 || height == INT32_MIN)
    return bad("bad size " + std::to_string(width) + " x " + std::to_string(height));
  l.width = uint32_t(width);
  l.top_down = height < 0;
  l.height = uint32_t(height < 0 ? -height : height);
  if (icon) l.height /= 2;  // the AND mask's rows are counted too
  if (l.height == 0) return bad("bad size " + std::to_string(width) + " x 0");

  switch (l.bpp) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    case 0:
      if (compression == 4 || compression == 5) return unsupported("embedded JPEG or PNG data");
      return bad("bad bit depth 0");
    default:
      return unsupported(std::to_string(l.bpp) + " bits a pixel");
  }

  if (os2 && compression == 3) return unsupported("Huffman-compressed pixels");
  if (os2 && compression == 4) return unsupported("24-bit run-length data");
  switch (compression) {
    case 0:
      l.encoding = Encoding::Rgb;
      break;
    case 1:
      if (l.bpp != 8) return bad("RLE8 with " + std::to_string(l.bpp) + " bits a pixel");
      l.encoding = Encoding::Rle8;
      break;
    case 2:
      if (l.bpp != 4) return bad("RLE4 with " + std::to_string(l.bpp) + " bits a pixel");
      l.encoding = Encoding::Rle4;
      break;
    case 3:
    case 6:
      if (l.bpp != 16 && l.bpp != 32)
        return bad("bit fields with " + std::to_string(l.bpp) + " bits a pixel");
      l.encoding = Encoding::Bitfields;
      break;
    case 4:
    case 5:
      return unsupported("embedded JPEG or PNG data");
    default:
      return bad("unknown compression " + std::to_string(compression));
  }

  l.palette_at = hs;
  if (l.encoding == Encoding::Bitfields) {
    // The masks follow a 40-byte header and sit at the same place inside longer ones; a
    // 56-byte or longer header, or compression 6, adds an alpha mask.
    const uint64_t mask_bytes = compression == 6 ? 16 : 12;
    if (d.size() < 40 + mask_bytes) return bad("the bit-field masks are truncated");
    for (int c = 0; c < 3; ++c) l.masks[c] = load_u32le(d.data() + 40 + 4 * c);
    if (compression == 6 || hs >= 56) l.masks[3] = load_u32le(d.data() + 52);
    l.palette_at = std::max<uint64_t>(hs, 40 + mask_bytes);
    for (uint32_t& m : l.masks) {
      if (l.bpp == 16) m &= 0xFFFF;
      if (!contiguous(m)) return bad("a bit-field mask is not one run of bits");
    }
  } else if (l.bpp == 16) {
    l.masks[0] = 0x7C00, l.masks[1] = 0x03E0, l.masks[2] = 0x001F;
  } else if (l.bpp == 32) {
    l.masks[0] = 0xFF0000, l.masks[1] = 0xFF00, l.masks[2] = 0xFF;
  }
  // An icon's 32-bit pixels keep alpha in the byte the colours leave free.
  if (icon && l.bpp == 32 && l.masks[3] == 0 &&
      ((l.masks[0] | l.masks[1] | l.masks[2]) & 0xFF000000u) == 0)
    l.masks[3] = 0xFF000000u;
  l.alpha = l.masks[3] != 0;

  // The colour table: biClrUsed entries, 0 meaning all that the depth can index; only the
  // first 2^bpp of a longer one are of use. Deeper pixels may carry a table too (a hint for
  // palette displays), which a packed bitmap's pixels follow.
  const uint64_t indexable = l.bpp <= 8 ? (1u << l.bpp) : 0;
  const uint64_t table = colours_used ? colours_used : indexable;
  uint64_t entries = std::min(table, indexable);
  const uint64_t table_end = l.palette_at + table * l.entry_bytes;
  if (pixels_at && *pixels_at >= l.palette_at) {
    // The pixels' offset also bounds the table: OS/2 files give no count, only the offset.
    l.pixels_at = *pixels_at;
    entries = std::min(entries, (l.pixels_at - l.palette_at) / l.entry_bytes);
  } else {
    l.pixels_at = table_end;
  }
  l.palette_entries = uint32_t(entries);
  l.stride = (uint64_t(l.width) * l.bpp + 31) / 32 * 4;
  return l;
}

Result<void> check_data(std::span<const uint8_t> d, const Layout& l, const Words& words) {
  const std::string truncated = std::string(words.decoding) + "the file is truncated";
  if (l.pixels_at > d.size()) return fail(truncated);
  if (l.encoding == Encoding::Rle8 || l.encoding == Encoding::Rle4) {
    // Run-length data cut off before the picture's last row is refused like cut-off rows, so a
    // few bytes cannot make a large picture allocated and filled; an end-of-picture marker may
    // still end it anywhere, as the header's size and the budget allow.
    const RunsEnd end = walk_runs<0>(d, l, nullptr, nullptr);
    if (end == RunsEnd::Truncated) return fail(truncated);
    if (end == RunsEnd::Damaged)
      return fail(std::string(words.decoding) + "the run-length data is damaged");
    return {};
  }
  const uint64_t last_row = (uint64_t(l.width) * l.bpp + 7) / 8;
  const uint64_t room = d.size() - l.pixels_at;
  if (room < last_row || (room - last_row) / l.stride < l.height - 1) return fail(truncated);
  return {};
}

Result<void> decode(std::span<const uint8_t> d, const Layout& l, Image& out, const Words& words) {
  // Indices past the palette's end come out black.
  std::array<uint8_t, 256 * 4> pal{};
  for (uint32_t i = 0; i < 256; ++i) pal[i * 4 + 3] = 255;
  for (uint32_t i = 0; i < l.palette_entries; ++i) {
    const uint8_t* e = d.data() + l.palette_at + uint64_t(i) * l.entry_bytes;
    pal[i * 4 + 0] = e[2];
    pal[i * 4 + 1] = e[1];
    pal[i * 4 + 2] = e[0];
  }
  const bool rgba = out.type() == ColorType::Rgba8;
  if (l.encoding == Encoding::Rle8 || l.encoding == Encoding::Rle4) {
    const RunsEnd end =
        rgba ? walk_runs<4>(d, l, &out, pal.data()) : walk_runs<3>(d, l, &out, pal.data());
    if (end == RunsEnd::Truncated)
      return fail(std::string(words.decoding) + "the file is truncated");
    if (end == RunsEnd::Damaged)
      return fail(std::string(words.decoding) + "the run-length data is damaged");
    return {};
  }
  if (rgba)
    decode_rows<4>(d, l, out, pal.data());
  else
    decode_rows<3>(d, l, out, pal.data());
  return {};
}

}  // namespace tessera::imaging::dib
