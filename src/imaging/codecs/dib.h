#pragma once
// The device-independent bitmap that BMP files and ICO entries hold: an info header of any of
// the sizes Windows and OS/2 programs write (12-byte OS/2 1.x with 3-byte palette entries, 16 to
// 64-byte OS/2 2.x, 40, 52 and 56-byte Windows, 108-byte V4, 124-byte V5), rows top-down or
// bottom-up, 1, 2, 4 and 8-bit palettes, 16, 24 and 32-bit pixels, uncompressed, RLE8, RLE4 and
// bit fields of any contiguous widths. Pixels are decoded straight into the image.
//
// Choices where files leave it open: a palette index past the palette's end gives black; pixels
// that run-length data skips (a move, an early end of line or of the picture) take palette entry
// 0; bit-field channels are scaled to 8 bits as v * 255 / (2^bits - 1), rounded to nearest.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "imaging/image.h"
#include "platform/result.h"

namespace tessera::imaging::dib {

// How the errors of one container read: "BMP header is invalid: ...".
struct Words {
  const char* header;    // "BMP header is invalid: "
  const char* decoding;  // "BMP decoding failed: "
  const char* files;     // "BMP files" in "BMP files with ... are not supported"
};

enum class Encoding : uint8_t { Rgb, Rle8, Rle4, Bitfields };

struct Layout {
  uint32_t header_size = 0;
  uint32_t width = 0, height = 0;  // height without an icon's mask
  bool top_down = false;
  uint16_t bpp = 0;
  Encoding encoding = Encoding::Rgb;
  // Red, green, blue and alpha masks of 16 and 32-bit pixels (the defaults where the file
  // gives none); `alpha` when the pixels carry an alpha channel.
  uint32_t masks[4] = {0, 0, 0, 0};
  bool alpha = false;
  uint32_t palette_entries = 0;  // entries present in the file, at most 256
  uint32_t entry_bytes = 4;      // 3 in OS/2 1.x files
  // Offsets from the start of the info header.
  uint64_t palette_at = 0, pixels_at = 0;
  uint64_t stride = 0;  // bytes per stored row, padded to 4

  ColorType type() const { return alpha ? ColorType::Rgba8 : ColorType::Rgb8; }
};

// Reads the info header at the start of `dib`. `pixels_at` is where the pixels begin, from the
// start of the info header (a BMP file's offset field); nullopt, or an offset inside the
// headers, means they follow the palette. An icon's height counts the AND mask too, and its
// 32-bit pixels without bit fields carry alpha.
Result<Layout> parse(std::span<const uint8_t> dib, std::optional<uint64_t> pixels_at,
                     const Words& words, bool icon = false);

// Fails when the file ends before the pixels that `layout` needs: every row of uncompressed
// data (the last one may lack its padding), or run-length data up to its end marker or into
// the last row; and on damaged run-length data.
Result<void> check_data(std::span<const uint8_t> dib, const Layout& layout, const Words& words);

// Decodes into `out` (width x height, 8-bit RGB or RGBA; alpha 255 where the pixels carry
// none). Call after check_data. Damaged run-length data fails.
Result<void> decode(std::span<const uint8_t> dib, const Layout& layout, Image& out,
                    const Words& words);

}  // namespace tessera::imaging::dib
