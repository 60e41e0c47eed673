#pragma once
// One adapter per format over its codec library. Every adapter works on the whole file in
// memory, so decoders can seek (TIFF puts its directory anywhere) and header reads touch only
// the pages they need of a mapped file.
#include <cstdint>
#include <span>
#include <vector>

#include "imaging/formats.h"
#include "imaging/image.h"
#include "platform/result.h"

namespace tessera::imaging {

struct Size {
  uint32_t width = 0, height = 0;
};

// A rectangle of an image: the columns x to x + width - 1 of the rows y to y + height - 1.
struct Rect {
  uint32_t x = 0, y = 0, width = 0, height = 0;
};

using Bytes = std::vector<uint8_t>;

struct Codec {
  const char* name;  // "PNG", "JPEG", ... as the error texts name the format
  // Width and height from the header, without decoding pixels and without the budget.
  Result<Size> (*read_size)(std::span<const uint8_t> file);
  // The first image of the file in its own colour type; refuses with "Memory limit exceeded"
  // from the header, before any pixel is allocated, when the pixels would exceed `budget`.
  Result<Image> (*decode)(std::span<const uint8_t> file, uint64_t budget);
  // The whole file with the format's default settings, converting only what the format cannot
  // hold. Null for a format that is read but not written.
  Result<Bytes> (*encode)(const Image& image);
  // The encoder's refusal of an image of these sides and colour type (a zero side, a side or a
  // pixel count beyond the format's limit), in the encoder's own words and before any pixel
  // exists: `encode` opens with the same check. Null when every size that fits in memory is
  // written.
  Result<void> (*check_encodable)(uint32_t width, uint32_t height, ColorType type) = nullptr;
  // The pixels of `rect`, a non-empty rectangle within the first image, exactly as `decode`
  // followed by a crop gives them, decoding no more of the file than the rectangle needs. The
  // whole image's pixels are held to `budget` as `decode` holds them, so a file refused whole
  // is refused here too. Null for a format whose decoder cannot stop or skip.
  Result<Image> (*decode_rect)(std::span<const uint8_t> file, Rect rect, uint64_t budget) = nullptr;
};

const Codec& codec_for(Format format);

// The adapters, one per file in this folder.
extern const Codec png_codec, jpeg_codec, gif_codec, webp_codec, tiff_codec, bmp_codec, ico_codec,
    tga_codec, dds_codec, hdr_codec, exr_codec, pnm_codec, farbfeld_codec, avif_codec, qoi_codec;

}  // namespace tessera::imaging
