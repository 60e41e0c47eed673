// Radiance HDR: read as 32-bit float RGB (values above 1 kept); written through stb from float
// RGB, with integer images scaled to [0, 1] and alpha dropped.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "imaging/codecs/stb_adapter.h"
#include "imaging/convert.h"

namespace tessera::imaging {
namespace {

// The reader is our own: stb's loops forever on some truncated run-length data, and knows
// neither the old run-length encoding nor scanlines of both encodings in one file.
struct Header {
  uint32_t width = 0, height = 0;
  size_t data = 0;  // offset of the first scanline
};

Result<Header> parse_header(std::span<const uint8_t> f) {
  auto starts = [&](const char* magic) {
    size_t n = std::strlen(magic);
    return f.size() >= n && std::memcmp(f.data(), magic, n) == 0;
  };
  if (!starts("#?RADIANCE\n") && !starts("#?RGBE\n"))
    return fail("Radiance HDR header is invalid: no signature");
  size_t pos = 0;
  auto line = [&]() -> std::optional<std::string_view> {
    size_t end = pos;
    while (end < f.size() && f[end] != '\n') ++end;
    if (end >= f.size()) return std::nullopt;
    std::string_view l(reinterpret_cast<const char*>(f.data()) + pos, end - pos);
    pos = end + 1;
    return l;
  };
  bool format_ok = false;
  line();  // the signature
  for (;;) {
    auto l = line();
    if (!l) return fail("Radiance HDR header is invalid: it has no end");
    if (l->empty()) break;
    if (*l == "FORMAT=32-bit_rle_rgbe")
      format_ok = true;
    else if (l->starts_with("FORMAT="))
      return fail("Radiance HDR pixel format is not supported");
  }
  if (!format_ok) return fail("Radiance HDR header is invalid: no pixel format");
  auto res = line();
  if (!res) return fail("Radiance HDR header is invalid: no resolution");
  // Only the usual layout, rows top to bottom and pixels left to right: "-Y height +X width".
  std::string text(*res);
  unsigned long h = 0, w = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "-Y %lu +X %lu%c", &h, &w, &tail) != 2 || h == 0 || w == 0 ||
      h > 0xFFFFFFFFul || w > 0xFFFFFFFFul)
    return fail("Radiance HDR resolution line is not supported: " + text.substr(0, 40));
  return Header{uint32_t(w), uint32_t(h), pos};
}

Result<Size> size_hdr(std::span<const uint8_t> file) {
  auto h = parse_header(file);
  if (!h) return fail(h.error());
  return Size{h->width, h->height};
}

inline void rgbe_to_float(const uint8_t* in, float* out) {
  if (in[3] == 0) {
    out[0] = out[1] = out[2] = 0.0f;
    return;
  }
  float f = std::ldexp(1.0f, int(in[3]) - (128 + 8));
  out[0] = in[0] * f;
  out[1] = in[1] * f;
  out[2] = in[2] * f;
}

Result<Image> decode_hdr_impl(std::span<const uint8_t> f, uint64_t budget) {
  auto hd = parse_header(f);
  if (!hd) return fail(hd.error());
  auto claim = claim_budget(hd->width, hd->height, ColorType::Rgb32F, budget);
  if (!claim) return fail(claim.error());
  const uint32_t w = hd->width, h = hd->height;
  size_t pos = hd->data;
  const char* truncated = "Radiance HDR decoding failed: the file is truncated";
  const char* bad_runs = "Radiance HDR decoding failed: bad run-length data";
  // Every scanline takes at least one pixel's 4 bytes in either encoding: a file far too short
  // is refused before the image is allocated.
  if (pos > f.size() || uint64_t(h) * 4 > f.size() - pos) return fail(truncated);
  Image image(w, h, ColorType::Rgb32F);
  auto* out = reinterpret_cast<float*>(image.data());
  std::vector<uint8_t> line(size_t(w) * 4);
  // The pixel before the one being read, for the old encoding's repeats; none at the start.
  uint8_t prev[4] = {0, 0, 0, 0};
  bool have_prev = false;
  // The old encoding: pixels as they are, except that a pixel 1, 1, 1, n repeats the pixel
  // before it n times, and each such pixel right after another counts 8 bits higher (n << 8,
  // n << 16, ...). Files of plain pixels read the same way, as the format's own reader does.
  auto old_scanline = [&]() -> Result<void> {
    int shift = 0;
    for (uint32_t x = 0; x < w;) {
      if (pos + 4 > f.size()) return fail(truncated);
      const uint8_t* p = &f[pos];
      pos += 4;
      if (p[0] == 1 && p[1] == 1 && p[2] == 1 && have_prev) {
        if (shift > 24) return fail(bad_runs);
        const uint64_t count = uint64_t(p[3]) << shift;
        if (count > w - x) return fail(bad_runs);
        for (uint64_t i = 0; i < count; ++i, ++x) std::memcpy(&line[size_t(x) * 4], prev, 4);
        shift += 8;
      } else {
        std::memcpy(&line[size_t(x) * 4], p, 4);
        std::memcpy(prev, p, 4);
        have_prev = true;
        shift = 0;
        ++x;
      }
    }
    return {};
  };
  // The newer encoding, marked per scanline by 2, 2 and the width in 15 bits: each of the four
  // bytes of the pixels in turn, in runs and literal stretches.
  const bool new_allowed = w >= 8 && w <= 0x7FFF;
  for (uint32_t y = 0; y < h; ++y) {
    if (!new_allowed || pos + 4 > f.size() || f[pos] != 2 || f[pos + 1] != 2 ||
        (f[pos + 2] & 0x80)) {
      if (auto ok = old_scanline(); !ok) return fail(ok.error());
    } else {
      if ((uint32_t(f[pos + 2]) << 8 | f[pos + 3]) != w)
        return fail("Radiance HDR decoding failed: a scanline has the wrong length");
      pos += 4;
      for (int c = 0; c < 4; ++c) {
        uint32_t x = 0;
        while (x < w) {
          if (pos >= f.size()) return fail(truncated);
          uint32_t count = f[pos++];
          if (count > 128) {
            count -= 128;
            if (count > w - x) return fail(bad_runs);
            if (pos >= f.size()) return fail(truncated);
            uint8_t v = f[pos++];
            for (; count; --count) line[size_t(x++) * 4 + c] = v;
          } else {
            if (count == 0 || count > w - x) return fail(bad_runs);
            if (pos + count > f.size()) return fail(truncated);
            for (; count; --count) line[size_t(x++) * 4 + c] = f[pos++];
          }
        }
      }
      std::memcpy(prev, &line[size_t(w - 1) * 4], 4);
      have_prev = true;
    }
    for (uint32_t x = 0; x < w; ++x)
      rgbe_to_float(&line[size_t(x) * 4], out + (size_t(y) * w + x) * 3);
  }
  return image;
}

Result<Image> decode_hdr(std::span<const uint8_t> file, uint64_t budget) {
  try {
    return decode_hdr_impl(file, budget);
  } catch (const std::bad_alloc&) {
    return fail("Radiance HDR decoding ran out of memory");
  }
}

Result<void> check_hdr(uint32_t width, uint32_t height, ColorType type) {
  return stb::check_writable("Radiance HDR", width, height, type);
}

Result<Bytes> encode_hdr(const Image& source) {
  if (auto ok = check_hdr(source.width(), source.height(), source.type()); !ok)
    return fail(ok.error());
  try {
    auto rgb = convert(source, ColorType::Rgb32F);
    if (!rgb) return fail(rgb.error());
    // RGBE holds neither negative nor infinite values.
    auto* f = reinterpret_cast<float*>(rgb->data());
    for (size_t i = 0, n = size_t(rgb->width()) * rgb->height() * 3; i < n; ++i) {
      if (!(f[i] > 0.0f))
        f[i] = 0.0f;
      else if (f[i] > FLT_MAX)
        f[i] = FLT_MAX;
    }
    stb::Sink sink;
    if (!stbi_write_hdr_to_func(&stb::Sink::write, &sink, int(rgb->width()), int(rgb->height()), 3,
                                f) ||
        sink.failed)
      return fail("Radiance HDR encoding failed");
    return std::move(sink.bytes);
  } catch (const std::bad_alloc&) {
    return fail("Radiance HDR encoding ran out of memory");
  }
}

}  // namespace
const Codec hdr_codec{"Radiance HDR", size_hdr, decode_hdr, encode_hdr, check_hdr};
}  // namespace tessera::imaging
