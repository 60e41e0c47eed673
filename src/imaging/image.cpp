#include "imaging/image.h"

#include <cstring>

namespace tessera::imaging {

const char* color_type_name(ColorType t) {
  switch (t) {
    case ColorType::L8: return "8-bit grey";
    case ColorType::La8: return "8-bit grey with alpha";
    case ColorType::Rgb8: return "8-bit RGB";
    case ColorType::Rgba8: return "8-bit RGBA";
    case ColorType::L16: return "16-bit grey";
    case ColorType::La16: return "16-bit grey with alpha";
    case ColorType::Rgb16: return "16-bit RGB";
    case ColorType::Rgba16: return "16-bit RGBA";
    case ColorType::Rgb32F: return "32-bit float RGB";
    case ColorType::Rgba32F: return "32-bit float RGBA";
  }
  return "unknown colour type";
}

Image::Image(uint32_t width, uint32_t height, ColorType type)
    : width_(width), height_(height), type_(type) {
  size_t n = size_bytes();
  if (n) data_.reset(new uint8_t[n]);  // std::bad_alloc is caught at the decoder boundary
}

Image Image::clone() const {
  Image copy(width_, height_, type_);
  if (size_bytes()) std::memcpy(copy.data(), data(), size_bytes());
  return copy;
}

}  // namespace tessera::imaging
