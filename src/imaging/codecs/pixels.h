#pragma once
// Small helpers the codec adapters share: byte readers over a file in memory, and the widening
// conversion an encoder applies when its format cannot hold an image's colour type (grey spread
// to RGB, an opaque alpha added, samples rescaled between 8 bits, 16 bits and float).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "imaging/image.h"

namespace tessera::imaging::pixels {

inline uint16_t load_u16le(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t load_u32le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t load_u32be(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void store_u16le(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void store_u32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_u32be(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

inline uint16_t to16(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 1.0f) return 65535;
  return uint16_t(v * 65535.0f + 0.5f);
}
inline uint8_t to8(uint16_t v) {
  return uint8_t((uint32_t(v) * 255 + 32767) / 65535);
}

// Pixel `i` of the image as RGBA with 16-bit samples: grey spread to the three colours, a
// missing alpha opaque, floats clamped to [0, 1].
inline void rgba16_at(const Image& im, size_t i, uint16_t out[4]) {
  const ColorType t = im.type();
  const int n = channels(t);
  uint16_t s[4] = {0, 0, 0, 65535};
  if (bytes_per_sample(t) == 1) {
    const uint8_t* p = im.data() + i * n;
    for (int c = 0; c < n; ++c) s[c] = uint16_t(p[c] * 257);
  } else if (bytes_per_sample(t) == 2) {
    const uint8_t* p = im.data() + i * n * 2;
    for (int c = 0; c < n; ++c) std::memcpy(&s[c], p + 2 * c, 2);
  } else {
    const uint8_t* p = im.data() + i * n * 4;
    for (int c = 0; c < n; ++c) {
      float f;
      std::memcpy(&f, p + 4 * c, 4);
      s[c] = to16(f);
    }
  }
  if (n <= 2) {
    out[0] = out[1] = out[2] = s[0];
    out[3] = n == 2 ? s[1] : 65535;
  } else {
    for (int c = 0; c < 4; ++c) out[c] = s[c];
  }
}

// The same as floats (integers scaled to [0, 1], float samples as stored).
inline void rgbaf_at(const Image& im, size_t i, float out[4]) {
  const ColorType t = im.type();
  if (is_float(t)) {
    const int n = channels(t);
    const uint8_t* p = im.data() + i * n * 4;
    out[3] = 1.0f;
    for (int c = 0; c < n; ++c) std::memcpy(&out[c], p + 4 * c, 4);
    return;
  }
  uint16_t s[4];
  rgba16_at(im, i, s);
  for (int c = 0; c < 4; ++c) out[c] = s[c] / 65535.0f;
}

// A copy of the image in `target`, which must hold at least the image's colours: grey to grey
// or RGB, RGB to RGB, alpha added as opaque or kept, depths rescaled. Throws std::bad_alloc.
inline Image widen(const Image& im, ColorType target) {
  Image out(im.width(), im.height(), target);
  const size_t count = size_t(im.width()) * im.height();
  const int n = channels(target);
  const int bps = bytes_per_sample(target);
  uint8_t* d = out.data();
  for (size_t i = 0; i < count; ++i) {
    if (bps == 4) {
      float s[4];
      rgbaf_at(im, i, s);
      float v[4] = {s[0], s[1], s[2], s[3]};
      if (n == 3) v[3] = 0;
      std::memcpy(d + i * n * 4, v, size_t(n) * 4);
      continue;
    }
    uint16_t s[4];
    rgba16_at(im, i, s);
    uint16_t v[4];
    if (n <= 2) {
      v[0] = s[0];  // grey stays grey: only called with a grey source for grey targets
      v[1] = s[3];
    } else {
      for (int c = 0; c < 4; ++c) v[c] = s[c];
    }
    if (bps == 1) {
      for (int c = 0; c < n; ++c) d[i * n + c] = to8(v[c]);
    } else {
      std::memcpy(d + i * n * 2, v, size_t(n) * 2);
    }
  }
  return out;
}

}  // namespace tessera::imaging::pixels
