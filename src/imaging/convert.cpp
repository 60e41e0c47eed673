/*
 * Converts pixels between colour types by dispatching at run time to fully templated loops.
 * convert chooses the source sample type from bytes_per_sample, convert_from chooses the
 * destination sample type, and convert_samples with convert_by_dst_channels turns both channel
 * counts into template arguments. As a result, convert_run decides grey-to-colour, colour-to-grey
 * or alpha handling at compile time. Every sample passes through cast_sample, which sample_to_8
 * also exposes, so single samples scale exactly as whole images do.
 */
#include "imaging/convert.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace tessera::imaging {
namespace {

// Full scale of a sample type: all bits set for the unsigned types (255 and 65535), 1.0 for float.
template <class T>
constexpr T max_value() {
  if constexpr (std::is_same_v<T, float>)
    return 1.0f;
  else
    return T(~T(0));
}

template <class S, class D>
inline D cast_sample(S v) {
  if constexpr (std::is_same_v<S, D>) {
    return v;
  } else if constexpr (std::is_same_v<D, float>) {
    return float(v) / float(max_value<S>());
  } else if constexpr (std::is_same_v<S, float>) {
    // Negative values and NaN both fail v > 0 and become 0.
    if (!(v > 0.0f)) return 0;  // NaN too
    if (v >= 1.0f) return max_value<D>();
    // Adding 0.5 before truncation rounds to nearest; for example, 0.5 * 255 + 0.5 = 128.
    return D(v * float(max_value<D>()) + 0.5f);
  } else if constexpr (sizeof(S) == 1) {  // 8 to 16 bits
    // Multiplying by 257 maps 0 to 0 and 255 to 65535 exactly.
    return D(v * 257u);
  } else {  // 16 to 8 bits: round(v / 257)
    // Integer rounding of v / 257 without floats. v = 128 gives 513 / 514 = 0, v = 129 gives 515 /
    // 514 = 1, and v = 65535 gives 131327 / 514 = 255.
    return D((unsigned(v) * 2u + 257u) / 514u);
  }
}

template <class S, class D>
inline D luma(S r, S g, S b) {
  // The weighted sum is normalised to 0..1 first, so the float-to-D cast handles every source
  // depth alike.
  float y = (0.2126f * float(r) + 0.7152f * float(g) + 0.0722f * float(b)) / float(max_value<S>());
  return cast_sample<float, D>(y);
}

template <class S, class D, int SC, int DC>
void convert_run(const S* s, D* d, size_t n) {
  constexpr D opaque = max_value<D>();
  for (size_t i = 0; i < n; ++i, s += SC, d += DC) {
    if constexpr (SC == DC) {
      for (int c = 0; c < SC; ++c) d[c] = cast_sample<S, D>(s[c]);
    } else if constexpr (SC <= 2 && DC >= 3) {  // grey to colour
      D g = cast_sample<S, D>(s[0]);
      d[0] = d[1] = d[2] = g;
      // With two source channels, s[SC - 1] is the grey image's alpha; a source without alpha gets
      // an opaque one.
      if constexpr (DC == 4) d[3] = SC == 2 ? cast_sample<S, D>(s[SC - 1]) : opaque;
    } else if constexpr (SC >= 3 && DC <= 2) {  // colour to grey
      d[0] = luma<S, D>(s[0], s[1], s[2]);
      if constexpr (DC == 2) d[1] = SC == 4 ? cast_sample<S, D>(s[SC - 1]) : opaque;
    } else {  // alpha added or dropped
      for (int c = 0; c < (SC < DC ? SC : DC); ++c) d[c] = cast_sample<S, D>(s[c]);
      if constexpr (DC > SC) d[DC - 1] = opaque;
    }
  }
}

template <class S, class D, int SC>
void convert_by_dst_channels(const S* s, D* d, size_t n, int dc) {
  switch (dc) {
    case 1:
      return convert_run<S, D, SC, 1>(s, d, n);
    case 2:
      return convert_run<S, D, SC, 2>(s, d, n);
    case 3:
      return convert_run<S, D, SC, 3>(s, d, n);
    // Any channel count other than 1 to 3 takes the four-channel path; the same holds for the
    // source count in convert_samples.
    default:
      return convert_run<S, D, SC, 4>(s, d, n);
  }
}

template <class S, class D>
void convert_samples(const void* src, void* dst, size_t n, int sc, int dc) {
  auto s = static_cast<const S*>(src);
  auto d = static_cast<D*>(dst);
  switch (sc) {
    case 1:
      return convert_by_dst_channels<S, D, 1>(s, d, n, dc);
    case 2:
      return convert_by_dst_channels<S, D, 2>(s, d, n, dc);
    case 3:
      return convert_by_dst_channels<S, D, 3>(s, d, n, dc);
    default:
      return convert_by_dst_channels<S, D, 4>(s, d, n, dc);
  }
}

template <class S>
void convert_from(const void* src, void* dst, size_t n, int sc, ColorType target) {
  int dc = channels(target);
  switch (bytes_per_sample(target)) {
    case 1:
      return convert_samples<S, uint8_t>(src, dst, n, sc, dc);
    case 2:
      return convert_samples<S, uint16_t>(src, dst, n, sc, dc);
    // Sample sizes other than 1 and 2 bytes are taken as float.
    default:
      return convert_samples<S, float>(src, dst, n, sc, dc);
  }
}

}  // namespace

uint8_t sample_to_8(uint16_t v) {
  return cast_sample<uint16_t, uint8_t>(v);
}
uint8_t sample_to_8(float v) {
  return cast_sample<float, uint8_t>(v);
}

Result<Image> convert(const Image& image, ColorType target) {
  try {
    // Same type: a plain copy, with no sample passing through cast_sample.
    if (image.type() == target) return image.clone();
    Image out(image.width(), image.height(), target);
    size_t n = size_t(image.width()) * image.height();
    // An image with zero pixels is returned at once, without calling into the loops.
    if (n == 0) return out;
    int sc = channels(image.type());
    switch (bytes_per_sample(image.type())) {
      case 1:
        convert_from<uint8_t>(image.data(), out.data(), n, sc, target);
        break;
      case 2:
        convert_from<uint16_t>(image.data(), out.data(), n, sc, target);
        break;
      default:
        convert_from<float>(image.data(), out.data(), n, sc, target);
        break;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail("Not enough memory for a " + std::to_string(image.width()) + " x " +
                std::to_string(image.height()) + " image");
  }
}

Result<Image> to_rgb8(const Image& image) {
  return convert(image, ColorType::Rgb8);
}
Result<Image> to_rgba8(const Image& image) {
  return convert(image, ColorType::Rgba8);
}
Result<Image> to_l8(const Image& image) {
  return convert(image, ColorType::L8);
}

// Keeps the channel count and drops the depth; counts above 3 map to Rgba8.
ColorType eight_bit_type(ColorType type) {
  switch (channels(type)) {
    case 1:
      return ColorType::L8;
    case 2:
      return ColorType::La8;
    case 3:
      return ColorType::Rgb8;
    default:
      return ColorType::Rgba8;
  }
}

ColorType jpeg_type(ColorType type) {
  // One- and two-channel types map to L8, so a grey image's alpha is dropped.
  return channels(type) <= 2 ? ColorType::L8 : ColorType::Rgb8;
}

Result<Image> image_for_jpeg(const Image& image) {
  return convert(image, jpeg_type(image.type()));
}

}  // namespace tessera::imaging
