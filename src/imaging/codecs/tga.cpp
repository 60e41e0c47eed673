// TGA: read by our own decoder straight into the image; written through stb, RLE-compressed,
// grey with alpha as RGBA since readers misread TGA's 16-bit grey+alpha.
//
// Colour types read: 8-bit grey as 8-bit grey, 16-bit grey (grey, alpha) as grey with alpha;
// 24-bit colour and 15-bit colour as RGB, 32-bit colour as RGBA; 16-bit colour as RGBA when the
// descriptor gives it an alpha bit, else as RGB; colour-mapped images by their map's entries in
// the same way. A file whose 16-bit pixels claim an alpha bit but never set it does not use it:
// its pixels come out opaque. 5-bit samples are scaled to 8 bits with rounding.
//
// TGA has no signature, so the header's fields are checked strictly: any other format that
// carries a .tga name is refused.
#include <array>
#include <new>
#include <vector>

#include "imaging/codecs/pixels.h"
#include "imaging/codecs/stb_adapter.h"
#include "imaging/convert.h"

namespace tessera::imaging {
namespace {

struct Header {
  uint32_t width = 0, height = 0;
  uint8_t kind = 0;  // 1 colour-mapped, 2 true colour, 3 grey
  bool rle = false;
  uint8_t bits = 0;        // bits per pixel: an index for colour-mapped images
  uint8_t map_bits = 0;    // bits per colour-map entry
  uint16_t map_first = 0;  // the index of the first entry stored
  uint16_t map_length = 0;
  bool right_to_left = false, top_down = false;
  size_t map_offset = 0, data_offset = 0;
  ColorType type = ColorType::Rgb8;
};

constexpr bool is_colour_depth(uint8_t bits) {
  return bits == 15 || bits == 16 || bits == 24 || bits == 32;
}

// The colour type of 15-, 16-, 24- and 32-bit colours; a 16-bit colour's top bit is alpha when
// the descriptor counts an alpha bit.
ColorType colour_type(uint8_t bits, uint8_t alpha_bits) {
  return bits == 32 || (bits == 16 && alpha_bits > 0) ? ColorType::Rgba8 : ColorType::Rgb8;
}

Result<Header> parse_header(std::span<const uint8_t> f) {
  if (f.size() < 18) return fail("TGA header is invalid: the file is too short");
  Header h;
  const uint8_t map_type = f[1], image_type = f[2], descriptor = f[17];
  h.map_first = pixels::load_u16le(&f[3]);
  h.map_length = pixels::load_u16le(&f[5]);
  h.map_bits = f[7];
  h.width = pixels::load_u16le(&f[12]);
  h.height = pixels::load_u16le(&f[14]);
  h.bits = f[16];
  h.right_to_left = descriptor & 0x10;
  h.top_down = descriptor & 0x20;
  h.kind = image_type & 7;
  h.rle = image_type & 8;
  if (map_type > 1 || (image_type & ~0x0B) || h.kind == 0)
    return fail("TGA header is invalid: unknown image type");
  const bool mapped = h.kind == 1;
  // A map is required for indices and may come unused with the other kinds; it must then be
  // skipped, so its entry size must be known.
  if (mapped && (map_type != 1 || (h.bits != 8 && h.bits != 16) || h.map_length == 0))
    return fail("TGA header is invalid: bad colour map");
  if (map_type == 1 && !is_colour_depth(h.map_bits))
    return fail("TGA header is invalid: bad colour map");
  if (h.kind == 2 && !is_colour_depth(h.bits))
    return fail("TGA header is invalid: unsupported pixel depth");
  if (h.kind == 3 && h.bits != 8 && h.bits != 16)
    return fail("TGA header is invalid: unsupported pixel depth");
  if (h.width == 0 || h.height == 0) return fail("TGA header is invalid: zero width or height");
  const uint8_t alpha_bits = descriptor & 0x0F;
  if (mapped)
    h.type = colour_type(h.map_bits, alpha_bits);
  else if (h.kind == 2)
    h.type = colour_type(h.bits, alpha_bits);
  else
    h.type = h.bits == 8 ? ColorType::L8 : ColorType::La8;
  h.map_offset = 18 + size_t(f[0]);
  const size_t map_bytes = map_type == 1 ? size_t(h.map_length) * ((h.map_bits + 7) / 8) : 0;
  h.data_offset = h.map_offset + map_bytes;
  return h;
}

Result<Size> size_tga(std::span<const uint8_t> file) {
  auto h = parse_header(file);
  if (!h) return fail(h.error());
  return Size{h->width, h->height};
}

// 5-bit samples to 8 bits, rounded.
constexpr std::array<uint8_t, 32> kFive = [] {
  std::array<uint8_t, 32> t{};
  for (int v = 0; v < 32; ++v) t[size_t(v)] = uint8_t((v * 255 + 15) / 31);
  return t;
}();

// One 15-, 16-, 24- or 32-bit colour (stored B, G, R, A) as N samples R, G, B[, A].
template <int N>
inline void read_colour(const uint8_t* s, int bytes, uint8_t* d, bool& alpha_seen) {
  if (bytes == 2) {
    const uint16_t v = uint16_t(s[0] | s[1] << 8);
    d[0] = kFive[(v >> 10) & 31];
    d[1] = kFive[(v >> 5) & 31];
    d[2] = kFive[v & 31];
    if constexpr (N == 4) {
      d[3] = v & 0x8000 ? 255 : 0;
      alpha_seen |= (v & 0x8000) != 0;
    }
    return;
  }
  d[0] = s[2];
  d[1] = s[1];
  d[2] = s[0];
  if constexpr (N == 4) d[3] = bytes == 4 ? s[3] : 255;
}

// Writes the pixels in the order the file stores them, each where the origin bits place it:
// file rows run bottom to top unless top-down, pixels left to right unless right-to-left.
template <int N>
class Placer {
 public:
  Placer(Image& im, const Header& h) : im_(im), h_(h), step_(h.right_to_left ? -N : N) {
    start_row();
  }
  uint8_t* at() { return p_; }
  void next() {
    if (++col_ < h_.width) {
      p_ += step_;
      return;
    }
    col_ = 0;
    if (++row_ < h_.height) start_row();
  }

 private:
  void start_row() {
    const uint32_t y = h_.top_down ? row_ : h_.height - 1 - row_;
    p_ = im_.row(y) + (h_.right_to_left ? size_t(h_.width - 1) * N : 0);
  }
  Image& im_;
  const Header& h_;
  const ptrdiff_t step_;
  uint8_t* p_ = nullptr;
  uint32_t row_ = 0, col_ = 0;
};

// Decodes the pixel data at `pos` with `read`(file pixel, N output samples) into the image.
template <int N, class Read>
Result<void> decode_pixels(std::span<const uint8_t> f, size_t pos, const Header& h, int bytes,
                           Image& im, Read read) {
  const char* truncated = "TGA decoding failed: the file is truncated";
  Placer<N> out(im, h);
  const uint64_t total = uint64_t(h.width) * h.height;
  if (!h.rle) {
    if (pos + total * bytes > f.size()) return fail(truncated);
    const uint8_t* s = f.data() + pos;
    for (uint64_t i = 0; i < total; ++i, s += bytes) {
      read(s, out.at());
      out.next();
    }
    return {};
  }
  // Packets: a count byte, then one pixel repeated (top bit set) or that many pixels. Packets may
  // run on from one row into the next; a packet beyond the last pixel is cut short.
  for (uint64_t done = 0; done < total;) {
    if (pos >= f.size()) return fail(truncated);
    const uint8_t c = f[pos++];
    const uint64_t count = std::min<uint64_t>((c & 0x7F) + 1u, total - done);
    if (c & 0x80) {
      if (pos + bytes > f.size()) return fail(truncated);
      uint8_t px[4];
      read(&f[pos], px);
      pos += size_t(bytes);
      for (uint64_t i = 0; i < count; ++i) {
        std::memcpy(out.at(), px, N);
        out.next();
      }
    } else {
      if (pos + count * bytes > f.size()) return fail(truncated);
      for (uint64_t i = 0; i < count; ++i, pos += size_t(bytes)) {
        read(&f[pos], out.at());
        out.next();
      }
    }
    done += count;
  }
  return {};
}

template <int N>
Result<void> decode_colours(std::span<const uint8_t> f, const Header& h, Image& im,
                            bool& alpha_seen) {
  const int bytes = (h.bits + 7) / 8;
  switch (bytes) {
    case 2:
      return decode_pixels<N>(f, h.data_offset, h, 2, im, [&](const uint8_t* s, uint8_t* d) {
        read_colour<N>(s, 2, d, alpha_seen);
      });
    case 3:
      return decode_pixels<N>(f, h.data_offset, h, 3, im, [&](const uint8_t* s, uint8_t* d) {
        read_colour<N>(s, 3, d, alpha_seen);
      });
    default:
      return decode_pixels<N>(f, h.data_offset, h, 4, im, [&](const uint8_t* s, uint8_t* d) {
        read_colour<N>(s, 4, d, alpha_seen);
      });
  }
}

template <int N>
Result<void> decode_mapped(std::span<const uint8_t> f, const Header& h, Image& im) {
  // The map as N-sample entries; an index below the first entry or past the last is an error.
  const int entry_bytes = (h.map_bits + 7) / 8;
  std::vector<uint8_t> map(size_t(h.map_length) * N);
  bool alpha_seen = false;
  for (size_t i = 0; i < h.map_length; ++i)
    read_colour<N>(&f[h.map_offset + i * entry_bytes], entry_bytes, &map[i * N], alpha_seen);
  if (N == 4 && h.map_bits == 16 && !alpha_seen)
    for (size_t i = 0; i < h.map_length; ++i) map[i * N + 3] = 255;
  bool bad = false;
  auto lookup = [&](uint32_t index, uint8_t* d) {
    const uint32_t e = index - h.map_first;  // wraps for an index below the first entry
    if (e >= h.map_length) {
      bad = true;
      std::memset(d, 0, N);
      return;
    }
    std::memcpy(d, &map[size_t(e) * N], N);
  };
  Result<void> ok =
      h.bits == 8 ? decode_pixels<N>(f, h.data_offset, h, 1, im,
                                     [&](const uint8_t* s, uint8_t* d) { lookup(s[0], d); })
                  : decode_pixels<N>(f, h.data_offset, h, 2, im, [&](const uint8_t* s, uint8_t* d) {
                      lookup(uint32_t(s[0] | s[1] << 8), d);
                    });
  if (!ok) return ok;
  if (bad) return fail("TGA decoding failed: a colour index lies outside the colour map");
  return {};
}

Result<Image> decode_tga_impl(std::span<const uint8_t> file, const Header& h, uint64_t budget) {
  // The budget first: "Memory limit exceeded" is decided from the header alone. A colour map is
  // held beside the image as entries of the image's type.
  const uint64_t map_working = h.kind == 1 ? uint64_t(h.map_length) * channels(h.type) : 0;
  auto claim = claim_budget(h.width, h.height, h.type, budget, map_working);
  if (!claim) return fail(claim.error());
  // The pixel data must be there before the image is allocated: uncompressed it is every pixel,
  // run-length encoded at least one packet per 128 pixels.
  const uint64_t bytes_pp = (uint64_t(h.bits) + 7) / 8, count = uint64_t(h.width) * h.height;
  const uint64_t least = h.rle ? (count + 127) / 128 * (1 + bytes_pp) : count * bytes_pp;
  if (h.data_offset + least > file.size())
    return fail("TGA decoding failed: the file is truncated");

  Image im(h.width, h.height, h.type);
  Result<void> ok;
  bool alpha_seen = false;
  if (h.kind == 1) {
    ok = h.type == ColorType::Rgba8 ? decode_mapped<4>(file, h, im) : decode_mapped<3>(file, h, im);
  } else if (h.kind == 2) {
    ok = h.type == ColorType::Rgba8 ? decode_colours<4>(file, h, im, alpha_seen)
                                    : decode_colours<3>(file, h, im, alpha_seen);
    if (ok && h.bits == 16 && h.type == ColorType::Rgba8 && !alpha_seen)
      for (size_t i = 3; i < im.size_bytes(); i += 4) im.data()[i] = 255;
  } else if (h.bits == 8) {
    ok = decode_pixels<1>(file, h.data_offset, h, 1, im,
                          [](const uint8_t* s, uint8_t* d) { d[0] = s[0]; });
  } else {
    ok = decode_pixels<2>(file, h.data_offset, h, 2, im,
                          [](const uint8_t* s, uint8_t* d) { std::memcpy(d, s, 2); });
  }
  if (!ok) return fail(ok.error());
  return im;
}

Result<Image> decode_tga(std::span<const uint8_t> file, uint64_t budget) {
  auto h = parse_header(file);
  if (!h) return fail(h.error());
  try {
    return decode_tga_impl(file, *h, budget);
  } catch (const std::bad_alloc&) {
    return fail("TGA decoding ran out of memory");
  }
}

Result<void> check_tga(uint32_t width, uint32_t height, ColorType type) {
  if (width > 65535 || height > 65535)
    return fail("TGA cannot hold an image wider or higher than 65535 pixels");
  return stb::check_writable("TGA", width, height, type);
}

Result<Bytes> encode_tga(const Image& source) {
  if (auto ok = check_tga(source.width(), source.height(), source.type()); !ok)
    return fail(ok.error());
  return stb::encode8("TGA", source, &stbi_write_tga_to_func);
}

}  // namespace
const Codec tga_codec{"TGA", size_tga, decode_tga, encode_tga, check_tga};
}  // namespace tessera::imaging
