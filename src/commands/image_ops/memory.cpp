// Estimates of the memory that the encoders hold, for the plans of the jobs' tasks.
#include <algorithm>
#include <limits>

#include "commands/image_ops/image_ops.h"
#include "imaging/formats.h"
#include "imaging/io.h"
#include "platform/path.h"

namespace tessera::commands {

using imaging::ColorType;

uint64_t image_bytes(uint64_t width, uint64_t height, ColorType type) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t bpp = uint64_t(imaging::bytes_per_pixel(type));
  if (width == 0 || height == 0) return 0;
  if (width > kMax / bpp / height) return kMax;
  return width * height * bpp;
}

uint64_t encoder_bytes(std::string_view kind_text, uint32_t width, uint32_t height,
                       ColorType type) {
  const std::string kind = platform::ascii_lower(kind_text);
  const uint64_t px = uint64_t(width) * height;
  const uint64_t raw = image_bytes(width, height, type);
  auto converted = [&](ColorType to) { return type == to ? 0 : image_bytes(width, height, to); };
  if (kind == "jpg" || kind == "jpeg" || kind == "jfif") {
    // TurboJPEG's output buffer is sized for the worst case (tjBufSize: 3 bytes a pixel for
    // 4:2:0 colour, 2 for grey), and the file is copied out of it.
    const bool grey = imaging::channels(type) <= 2;
    const ColorType eight = grey ? ColorType::L8 : ColorType::Rgb8;
    return converted(eight) + px * (grey ? 2 : 3) + px;
  }
  if (kind == "webp") {
    // Lossless: libwebp's ARGB picture, and beside it the encoder's transformed copy, back
    // references and output.
    return converted(imaging::has_alpha(type) ? ColorType::Rgba8 : ColorType::Rgb8) + px * 16;
  }
  if (kind == "pdf") {
    // qpdf writes the image stream straight from the pixels; a copy of it at most.
    return converted(ColorType::Rgb8) + image_bytes(width, height, ColorType::Rgb8);
  }
  // PNG and the other writers: the file grows in a buffer (up to twice what it holds while it
  // grows) and is copied out; a conversion where the format cannot hold the type.
  return raw + raw / 2 + px * 4;
}

}  // namespace tessera::commands
