#pragma once
// Colour type conversions. Alpha is dropped as stored (nothing is blended against a background)
// and added as fully opaque; deeper samples are scaled: 16-bit v to round(v / 257), float v to
// round(clamp(v, 0, 1) * 255), halves away from zero; 8-bit v to v * 257 or v / 255.
#include "imaging/image.h"
#include "platform/result.h"

namespace tessera::imaging {

// The image in `target`. Colour to grey takes the Rec. 709 luma of the colour samples.
// Fails only when the result cannot be allocated.
Result<Image> convert(const Image& image, ColorType target);

Result<Image> to_rgb8(const Image& image);   // alpha dropped
Result<Image> to_rgba8(const Image& image);  // alpha 255 added where there is none
Result<Image> to_l8(const Image& image);     // meant for grey images; colour gives luma

// The same channels with 8-bit samples (an 8-bit image comes back as a copy).
ColorType eight_bit_type(ColorType type);
// What a JPEG can hold of an image of this type: 8-bit grey for the grey types, else 8-bit RGB.
ColorType jpeg_type(ColorType type);
Result<Image> image_for_jpeg(const Image& image);

// One sample converted the way `convert` converts it.
uint8_t sample_to_8(uint16_t v);
uint8_t sample_to_8(float v);

}  // namespace tessera::imaging
