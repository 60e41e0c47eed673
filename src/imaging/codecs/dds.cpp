// DDS (DirectDraw Surface), read only, in-house container code with libsquish for the DXT1,
// DXT3 and DXT5 (BC1-BC3) blocks and own code for BC4 and BC5. Reading takes the top mip level
// of the first surface (first array slice, cube face or volume slice):
//   - DXT1-DXT5 / BC1-BC3 as 8-bit RGBA (DXT2 and DXT4 are premultiplied and made straight);
//   - BC4 as 8-bit grey, BC5 as 8-bit RGB with blue 0 (the two channels as red and green);
//   - uncompressed pixels described by bit masks (RGB, RGBA, luminance, luminance with alpha,
//     alpha only) of 8 to 32 bits, as 8-bit RGB, RGBA, grey or grey with alpha;
//   - the DX10 header's DXGI formats for the same kinds.
#include <squish.h>

#include <algorithm>
#include <bit>
#include <new>
#include <string>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/pixels.h"

namespace tessera::imaging {
namespace {

using pixels::load_u32le;

// Offsets and flags of the 128-byte header, which counts its four-byte magic. The DX10 extension
// adds 20 bytes after it. The flag bits are tested against the pixel-format flags read at offset
// 80.
constexpr size_t kHeader = 128, kDx10 = 20;
constexpr uint32_t kAlphaPixels = 0x1, kAlpha = 0x2, kFourCC = 0x4, kRgb = 0x40, kYuv = 0x200,
                   kLuminance = 0x20000;

// Packs four characters low byte first, so a code such as "DXT1" compares directly with the 32-bit
// value that load_u32le reads at offset 84.
constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Bc1 to Bc3 are decoded by libsquish into RGBA, Bc4 and Bc5 by decode_bc4_block, and Masked
// pixels through the four bit masks.
enum class Kind { Bc1, Bc2, Bc3, Bc4, Bc5, Masked };

// The result of parse: everything decode_dds needs. `data` is where the pixels begin, 128 or 148
// with a DX10 header.
struct Layout {
  uint32_t width, height;
  Kind kind;
  bool premultiplied = false;
  // Masked pixels:
  uint32_t bits = 0, mask[4] = {0, 0, 0, 0};  // R, G, B, A
  bool luminance = false;
  size_t data = kHeader;
};

// A masked layout with the luminance flag, or with no colour masks at all, is grey; an alpha mask
// then adds alpha. An A8 surface (only mask[3] set) thus becomes La8. Block kinds other than BC4
// and BC5 are always RGBA.
ColorType type_of(const Layout& l) {
  switch (l.kind) {
    case Kind::Bc4:
      return ColorType::L8;
    case Kind::Bc5:
      return ColorType::Rgb8;
    case Kind::Masked:
      if (l.luminance || (!l.mask[0] && !l.mask[1] && !l.mask[2]))
        return l.mask[3] ? ColorType::La8 : ColorType::L8;
      return l.mask[3] ? ColorType::Rgba8 : ColorType::Rgb8;
    default:
      return ColorType::Rgba8;
  }
}

// The size field at offset 4 must be 124, the header's length without the magic. Height comes
// before width in the header.
Result<Layout> parse(std::span<const uint8_t> file) {
  if (file.size() < kHeader || std::memcmp(file.data(), "DDS ", 4) != 0 ||
      load_u32le(file.data() + 4) != 124)
    return fail("Invalid DDS file: the 128-byte header is missing or damaged");
  const uint8_t* h = file.data();
  Layout l{};
  l.height = load_u32le(h + 12);
  l.width = load_u32le(h + 16);
  l.data = kHeader;
  const uint32_t pf_flags = load_u32le(h + 80), cc = load_u32le(h + 84);
  if (l.width == 0 || l.height == 0) return fail("Invalid DDS file: the image has no pixels");
  auto unsupported = [](const std::string& what) {
    return fail("DDS images in " + what + " format are not supported");
  };
  if (pf_flags & kFourCC) {
    if (cc == fourcc("DXT1"))
      l.kind = Kind::Bc1;
    else if (cc == fourcc("DXT2"))
      l.kind = Kind::Bc2, l.premultiplied = true;
    else if (cc == fourcc("DXT3"))
      l.kind = Kind::Bc2;
    else if (cc == fourcc("DXT4"))
      l.kind = Kind::Bc3, l.premultiplied = true;
    else if (cc == fourcc("DXT5"))
      l.kind = Kind::Bc3;
    else if (cc == fourcc("ATI1") || cc == fourcc("BC4U"))
      l.kind = Kind::Bc4;
    else if (cc == fourcc("ATI2") || cc == fourcc("BC5U"))
      l.kind = Kind::Bc5;
    else if (cc == fourcc("DX10")) {
      // The DX10 header's first word is a DXGI format code. Pixel data follows both headers.
      if (file.size() < kHeader + kDx10)
        return fail("Invalid DDS file: the DX10 header is truncated");
      l.data = kHeader + kDx10;
      const uint32_t dxgi = load_u32le(h + kHeader);
      switch (dxgi) {
        case 70:
        case 71:
        case 72:
          l.kind = Kind::Bc1;
          break;
        case 73:
        case 74:
        case 75:
          l.kind = Kind::Bc2;
          break;
        case 76:
        case 77:
        case 78:
          l.kind = Kind::Bc3;
          break;
        case 79:
        case 80:
          l.kind = Kind::Bc4;
          break;
        case 82:
        case 83:
          l.kind = Kind::Bc5;
          break;
        case 27:
        case 28:
        case 29:  // R8G8B8A8
          l.kind = Kind::Masked, l.bits = 32;
          l.mask[0] = 0xFF, l.mask[1] = 0xFF00, l.mask[2] = 0xFF0000, l.mask[3] = 0xFF000000;
          break;
        case 87:
        case 90:
        case 91:  // B8G8R8A8
          l.kind = Kind::Masked, l.bits = 32;
          l.mask[0] = 0xFF0000, l.mask[1] = 0xFF00, l.mask[2] = 0xFF, l.mask[3] = 0xFF000000;
          break;
        case 88:
        case 92:
        case 93:  // B8G8R8X8
          l.kind = Kind::Masked, l.bits = 32;
          l.mask[0] = 0xFF0000, l.mask[1] = 0xFF00, l.mask[2] = 0xFF;
          break;
        case 61:
        case 60:
        case 62:  // R8
          l.kind = Kind::Masked, l.bits = 8, l.luminance = true, l.mask[0] = 0xFF;
          break;
        case 65:  // A8
          l.kind = Kind::Masked, l.bits = 8, l.mask[3] = 0xFF;
          break;
        default:
          return unsupported("DXGI " + std::to_string(dxgi));
      }
    } else {
      // An unrecognised FourCC is shown in the error text with unprintable bytes replaced by '?'.
      char name[5] = {char(cc), char(cc >> 8), char(cc >> 16), char(cc >> 24), 0};
      for (char& c : name)
        if (c && (c < 32 || c > 126)) c = '?';
      return unsupported(std::string("\"") + name + "\"");
    }
  } else if (pf_flags & (kRgb | kLuminance | kAlpha | kYuv)) {
    if (pf_flags & kYuv) return unsupported("YUV");
    l.kind = Kind::Masked;
    l.bits = load_u32le(h + 88);
    for (int i = 0; i < 4; ++i) l.mask[i] = load_u32le(h + 92 + 4 * i);
    // An alpha mask counts only when one of the two alpha flags is set.
    if (!(pf_flags & (kAlphaPixels | kAlpha))) l.mask[3] = 0;
    l.luminance = (pf_flags & kLuminance) != 0;
    if (l.luminance) l.mask[1] = l.mask[2] = 0;
    // An alpha-only surface keeps just its alpha mask, so type_of makes it grey with alpha, and
    // decode_dds fills the grey with 255.
    if (pf_flags & kAlpha && !(pf_flags & (kRgb | kLuminance)))
      l.mask[0] = l.mask[1] = l.mask[2] = 0;
    // Only whole-byte pixels of 1 to 4 bytes are read; decode_dds assembles them little-endian.
    if (l.bits != 8 && l.bits != 16 && l.bits != 24 && l.bits != 32)
      return unsupported(std::to_string(l.bits) + "-bit");
  } else {
    return unsupported("an unknown pixel");
  }
  return l;
}

Result<Size> size_dds(std::span<const uint8_t> file) {
  auto l = parse(file);
  if (!l) return fail(l.error());
  return Size{l->width, l->height};
}

// One BC4 block (the DXT5 alpha block) into 16 values.
void decode_bc4_block(const uint8_t* b, uint8_t out[16]) {
  // Two endpoints, then eight palette values. With v0 > v1, six are interpolated; otherwise four,
  // plus 0 and 255. For example, v0 = 255 and v1 = 0 give v[2] = (6 x 255 + 3) / 7 = 219. The
  // following 48 bits hold sixteen 3-bit indices, pixel i (row-major) at bits 3i to 3i + 2.
  uint32_t v[8];
  v[0] = b[0], v[1] = b[1];
  if (v[0] > v[1]) {
    for (int i = 1; i < 7; ++i) v[i + 1] = ((7 - i) * v[0] + i * v[1] + 3) / 7;
  } else {
    for (int i = 1; i < 5; ++i) v[i + 1] = ((5 - i) * v[0] + i * v[1] + 2) / 5;
    v[6] = 0, v[7] = 255;
  }
  uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= uint64_t(b[2 + i]) << (8 * i);
  for (int i = 0; i < 16; ++i) out[i] = uint8_t(v[(bits >> (3 * i)) & 7]);
}

// Shifts the field down to its lowest set bit. A field of 8 or more bits keeps its top 8 bits; a
// narrower one is scaled to 0..255 with rounding. For example, 5 bits with x = 16 gives (4080 +
// 15) / 31 = 132.
uint8_t mask_channel(uint32_t v, uint32_t mask) {
  if (!mask) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask >> shift);
  const uint32_t x = (v & mask) >> shift;
  if (bits >= 8) return uint8_t(x >> (bits - 8));
  const uint32_t max = (1u << bits) - 1;
  return uint8_t((x * 255 + max / 2) / max);
}

Result<Image> decode_dds(std::span<const uint8_t> file, uint64_t budget) {
  auto parsed = parse(file);
  if (!parsed) return fail(parsed.error());
  const Layout& l = *parsed;
  const ColorType type = type_of(l);
  // The budget is claimed from the header before any pixel buffer exists.
  auto claim = claim_budget(l.width, l.height, type, budget);
  if (!claim) return fail(claim.error());
  // Block counts round up: a width of 5 needs 2 block columns.
  const uint64_t bw = (uint64_t(l.width) + 3) / 4, bh = (uint64_t(l.height) + 3) / 4;
  const uint64_t avail = file.size() - l.data;
  const uint8_t* src = file.data() + l.data;
  try {
    if (l.kind == Kind::Masked) {
      const uint64_t bpp = l.bits / 8, stride = uint64_t(l.width) * bpp;
      // Compared by division so that stride x height cannot overflow.
      if (avail / stride < l.height) return fail("Invalid DDS file: the pixel data is truncated");
      Image im(l.width, l.height, type);
      const int n = channels(type);
      for (uint32_t y = 0; y < l.height; ++y) {
        const uint8_t* row = src + y * stride;
        uint8_t* out = im.row(y);
        for (uint32_t x = 0; x < l.width; ++x, out += n) {
          uint32_t v = 0;
          for (uint64_t k = 0; k < bpp; ++k) v |= uint32_t(row[x * bpp + k]) << (8 * k);
          // Grey pixels take grey from the red mask; with no such mask, grey is 255 when there is
          // alpha, else 0.
          if (n <= 2) {
            out[0] = l.mask[0] ? mask_channel(v, l.mask[0]) : (n == 2 ? 255 : 0);
            if (n == 2) out[1] = mask_channel(v, l.mask[3]);
          } else {
            for (int c = 0; c < 3; ++c) out[c] = mask_channel(v, l.mask[c]);
            if (n == 4) out[3] = mask_channel(v, l.mask[3]);
          }
        }
      }
      return im;
    }
    // BC1 and BC4 blocks are 8 bytes; BC2, BC3 and BC5 blocks are 16.
    const uint64_t block = (l.kind == Kind::Bc1 || l.kind == Kind::Bc4) ? 8 : 16;
    if (avail / block / bw < bh) return fail("Invalid DDS file: the pixel data is truncated");
    if (l.kind == Kind::Bc4 || l.kind == Kind::Bc5) {
      Image im(l.width, l.height, type);
      const int n = channels(type);
      for (uint64_t by = 0; by < bh; ++by)
        for (uint64_t bx = 0; bx < bw; ++bx) {
          const uint8_t* b = src + (by * bw + bx) * block;
          // Green stays zero for BC4. BC5 holds its second channel in the block's second 8 bytes.
          uint8_t red[16], green[16] = {};
          decode_bc4_block(b, red);
          if (l.kind == Kind::Bc5) decode_bc4_block(b + 8, green);
          for (int i = 0; i < 16; ++i) {
            const uint64_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
            // Pixels of partial blocks past the right or bottom edge are dropped.
            if (x >= l.width || y >= l.height) continue;
            uint8_t* p = im.row(uint32_t(y)) + x * n;
            p[0] = red[i];
            if (n == 3) p[1] = green[i], p[2] = 0;
          }
        }
      return im;
    }
    Image im(l.width, l.height, ColorType::Rgba8);
    // DXT2 decodes as DXT3 and DXT4 as DXT5; their premultiplication is undone below.
    const int flags = l.kind == Kind::Bc1   ? squish::kDxt1
                      : l.kind == Kind::Bc2 ? squish::kDxt3
                                            : squish::kDxt5;
    // Block by block on this thread: the library's whole-image call starts an OpenMP team per
    // image, which only competes with the worker pool that runs bulk jobs.
    uint8_t px[64];
    for (uint64_t by = 0; by < bh; ++by)
      for (uint64_t bx = 0; bx < bw; ++bx) {
        // Each call writes 16 RGBA pixels (64 bytes), four rows of 16 bytes.
        squish::Decompress(px, src + (by * bw + bx) * block, flags);
        for (int row = 0; row < 4; ++row) {
          const uint64_t y = by * 4 + row, x = bx * 4;
          if (y >= l.height) break;
          // A block on the right edge copies only the columns that remain, e.g. 1 when the width
          // is 5.
          const uint64_t count = std::min<uint64_t>(4, l.width - x);
          std::memcpy(im.row(uint32_t(y)) + x * 4, px + row * 16, count * 4);
        }
      }
    // Each colour becomes c x 255 / a, rounded and capped at 255: c = 64 with a = 128 gives 128.
    // Alpha 0 is skipped to avoid dividing by zero, and alpha 255 needs no change.
    if (l.premultiplied) {
      uint8_t* p = im.data();
      for (size_t i = 0; i < im.size_bytes(); i += 4)
        if (p[i + 3] && p[i + 3] != 255)
          for (int c = 0; c < 3; ++c)
            p[i + c] = uint8_t(std::min(255u, (p[i + c] * 255u + p[i + 3] / 2) / p[i + 3]));
    }
    return im;
  } catch (const std::bad_alloc&) {
    return fail("Out of memory while decoding a DDS image");
  }
}

}  // namespace
// With no encoder, DDS is read only; check_encodable and decode_rect stay null by default.
const Codec dds_codec{"DDS", size_dds, decode_dds, nullptr};
}  // namespace tessera::imaging
