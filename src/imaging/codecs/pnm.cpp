// Netpbm formats, read and written in-house: PBM, PGM and PPM in their ASCII (P1-P3) and raw
// (P4-P6) forms, and PAM (P7) with the BLACKANDWHITE, GRAYSCALE and RGB tuple types, each with or
// without alpha. Samples are scaled from the file's maxval to the full 8-bit range (maxval up to
// 255) or the full 16-bit range (above 255); PBM and BLACKANDWHITE images read as 8-bit grey.
//
// Writing picks the variant from the colour type alone, whatever the file's extension says:
// grey as PGM (P5), RGB as PPM (P6), anything with alpha as PAM (P7), 16-bit samples kept at
// maxval 65535, floats stored as 16-bit. Netpbm tools read any of them under any of the names.
#include <new>
#include <string>
#include <string_view>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/pixels.h"

namespace tessera::imaging {
namespace {

// Parsed header of any P1 to P7 file, filled by parse_header and, for P7, by parse_pam; data is
// the byte offset of the first raster byte.
struct Header {
  char kind = 0;  // '1' .. '7'
  // depth is the number of samples per pixel: 1 or 3 for P1 to P6, and 1 to 4 for PAM. maxval is
  // forced to 1 for bitmaps.
  uint32_t width = 0, height = 0, depth = 0, maxval = 0;
  // Bitmaps decode to 8-bit grey, with a set bit or '1' becoming 0 and a clear bit or '0' becoming
  // 255.
  bool bitmap = false;  // P1, P4 (1 = black)
  // True for P1 to P3, whose samples are decimal text rather than bytes.
  bool ascii = false;
  size_t data = 0;  // offset of the raster
};

// Cursor over the file bytes. pos may reach f.size(), and every reader checks it before indexing.
struct Reader {
  std::span<const uint8_t> f;
  size_t pos = 0;

  bool at_end() const { return pos >= f.size(); }
  // The six C whitespace bytes count as blanks everywhere in the header.
  static bool space(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }
  // A comment runs up to the line end but not past it, so the loop's next pass consumes the
  // newline as a blank.
  void skip_space_and_comments() {
    while (pos < f.size()) {
      if (space(f[pos])) {
        ++pos;
      } else if (f[pos] == '#') {
        while (pos < f.size() && f[pos] != '\n' && f[pos] != '\r') ++pos;
      } else {
        break;
      }
    }
  }
  // A decimal number after optional blanks and comments; false when there is none or it does not
  // fit 32 bits.
  bool number(uint32_t& out) {
    skip_space_and_comments();
    if (pos >= f.size() || f[pos] < '0' || f[pos] > '9') return false;
    // Accumulating in 64 bits lets the check catch overflow before it wraps: "4294967296" reaches
    // v = 4294967296 > UINT32_MAX and is refused.
    uint64_t v = 0;
    while (pos < f.size() && f[pos] >= '0' && f[pos] <= '9') {
      v = v * 10 + (f[pos++] - '0');
      if (v > UINT32_MAX) return false;
    }
    out = uint32_t(v);
    return true;
  }
};

// Fills width, height, depth and maxval in a copy of h. On success, r.pos and h.data sit just past
// the ENDHDR newline.
Result<Header> parse_pam(Reader& r, Header h) {
  // Lines of "KEY value" up to ENDHDR; '#' starts a comment line.
  std::string tupltype;
  // All four numeric keys are required. A repeated key overwrites its earlier value.
  bool have_w = false, have_h = false, have_d = false, have_m = false;
  while (true) {
    // Read one line.
    size_t start = r.pos;
    while (r.pos < r.f.size() && r.f[r.pos] != '\n') ++r.pos;
    // A last line without a newline counts as missing, even when it says ENDHDR.
    if (r.pos >= r.f.size()) return fail("Invalid PAM file: the header has no ENDHDR line");
    // A trailing '\r' from CRLF files is removed by the space trimming below.
    std::string_view line(reinterpret_cast<const char*>(r.f.data()) + start, r.pos - start);
    ++r.pos;  // the newline
    while (!line.empty() && Reader::space(uint8_t(line.front()))) line.remove_prefix(1);
    while (!line.empty() && Reader::space(uint8_t(line.back()))) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t cut = 0;
    while (cut < line.size() && !Reader::space(uint8_t(line[cut]))) ++cut;
    std::string_view key = line.substr(0, cut), value = line.substr(cut);
    while (!value.empty() && Reader::space(uint8_t(value.front()))) value.remove_prefix(1);
    if (key == "ENDHDR") break;
    if (key == "TUPLTYPE") {
      // Several TUPLTYPE lines are joined with single spaces, so "RGB" then "ALPHA" give "RGB
      // ALPHA", which the check at the end does not accept.
      if (!tupltype.empty()) tupltype += ' ';
      tupltype += value;
      continue;
    }
    // Each comma expression records which key was seen and yields the field to fill.
    uint32_t* target = key == "WIDTH"    ? (have_w = true, &h.width)
                       : key == "HEIGHT" ? (have_h = true, &h.height)
                       : key == "DEPTH"  ? (have_d = true, &h.depth)
                       : key == "MAXVAL" ? (have_m = true, &h.maxval)
                                         : nullptr;
    if (!target) return fail("Invalid PAM file: unknown header line \"" + std::string(key) + "\"");
    // The value gets a fresh Reader over the rest of the line alone, so text after the digits, as
    // in "12 px", is ignored.
    Reader num{{reinterpret_cast<const uint8_t*>(value.data()), value.size()}};
    if (!num.number(*target))
      return fail("Invalid PAM file: " + std::string(key) + " is not a number");
  }
  if (!have_w || !have_h || !have_d || !have_m)
    return fail("Invalid PAM file: WIDTH, HEIGHT, DEPTH or MAXVAL is missing");
  // Depth alone picks grey, grey+alpha, RGB or RGBA in color_type_of. The tuple type is only
  // checked for being known and never changes the layout.
  if (h.depth < 1 || h.depth > 4)
    return fail("PAM images with " + std::to_string(h.depth) + " channels are not supported");
  // Empty means the header had no TUPLTYPE line.
  const bool known = tupltype.empty() || tupltype == "BLACKANDWHITE" || tupltype == "GRAYSCALE" ||
                     tupltype == "RGB" || tupltype == "BLACKANDWHITE_ALPHA" ||
                     tupltype == "GRAYSCALE_ALPHA" || tupltype == "RGB_ALPHA";
  if (!known) return fail("PAM tuple type \"" + tupltype + "\" is not supported");
  h.data = r.pos;
  return h;
}

// Both size_pnm and decode_pnm run this, so sizing costs a full header parse but no raster work.
Result<Header> parse_header(std::span<const uint8_t> file) {
  if (file.size() < 2 || file[0] != 'P' || file[1] < '1' || file[1] > '7')
    return fail("Invalid PNM file: it does not start with P1 to P7");
  Header h;
  h.kind = char(file[1]);
  Reader r{file, 2};
  if (h.kind == '7') {
    // After "P7" a blank must follow. parse_pam then reads the rest of that first line as an empty
    // line and skips it.
    if (r.at_end() || !Reader::space(file[2])) return fail("Invalid PAM file: damaged first line");
    auto pam = parse_pam(r, h);
    if (!pam) return pam;
    h = *pam;
  } else {
    h.bitmap = h.kind == '1' || h.kind == '4';
    h.ascii = h.kind <= '3';
    h.depth = (h.kind == '3' || h.kind == '6') ? 3 : 1;
    if (!r.number(h.width) || !r.number(h.height))
      return fail("Invalid PNM file: the header has no width or height");
    if (h.bitmap) {
      h.maxval = 1;
    } else if (!r.number(h.maxval)) {
      return fail("Invalid PNM file: the header has no maximum value");
    }
    // One blank separates the header from a raw raster.
    if (r.at_end() || !Reader::space(file[r.pos])) {
      // Only an ASCII header that ends the file may lack the blank. decode_pnm then finds no pixel
      // data.
      if (!h.ascii || !r.at_end()) return fail("Invalid PNM file: damaged header");
    } else {
      ++r.pos;
    }
    h.data = r.pos;
  }
  // Checked after both branches, so PAM and classic headers share the limits. maxval 0 would
  // otherwise divide by zero in scale.
  if (h.maxval < 1 || h.maxval > 65535)
    return fail("Invalid PNM file: the maximum value " + std::to_string(h.maxval) +
                " is outside 1 to 65535");
  if (h.width == 0 || h.height == 0) return fail("Invalid PNM file: the image has no pixels");
  return h;
}

// maxval above 255 selects 16-bit samples: maxval 1023 gives L16 or Rgb16, while 255 or less gives
// the 8-bit types.
ColorType color_type_of(const Header& h) {
  const bool wide = h.maxval > 255;
  switch (h.depth) {
    case 1:
      return wide ? ColorType::L16 : ColorType::L8;
    case 2:
      return wide ? ColorType::La16 : ColorType::La8;
    case 3:
      return wide ? ColorType::Rgb16 : ColorType::Rgb8;
    default:
      return wide ? ColorType::Rgba16 : ColorType::Rgba8;
  }
}

Result<Size> size_pnm(std::span<const uint8_t> file) {
  auto h = parse_header(file);
  if (!h) return fail(h.error());
  return Size{h->width, h->height};
}

Result<Image> decode_pnm(std::span<const uint8_t> file, uint64_t budget) {
  auto hr = parse_header(file);
  if (!hr) return fail(hr.error());
  const Header& h = *hr;
  const ColorType type = color_type_of(h);
  // The budget is charged on the header's dimensions before the raster is looked at.
  auto claim = claim_budget(h.width, h.height, type, budget);
  if (!claim) return fail(claim.error());
  // samples counts every channel value: a 4×2 PPM has 24.
  const uint64_t samples_per_row = uint64_t(h.width) * h.depth;
  const uint64_t samples = samples_per_row * h.height;
  // parse_header never leaves data beyond the file's end, so this subtraction stays non-negative.
  const uint64_t avail = file.size() - h.data;
  // Refuse a raster that the rest of the file cannot hold before allocating for it.
  const uint64_t sample_bytes = h.maxval > 255 ? 2 : 1;
  // Raw PBM rows are padded to whole bytes, so width 10 takes 2 bytes per row.
  const uint64_t raw_row = h.bitmap ? (uint64_t(h.width) + 7) / 8 : samples_per_row * sample_bytes;
  // The ASCII bounds assume the shortest text. That is one character per PBM pixel, and for other
  // formats one digit per sample plus one blank between samples, hence 2n−1 bytes for n samples.
  const uint64_t least = h.ascii ? (h.bitmap ? samples : samples * 2 - 1) : raw_row * h.height;
  if (avail < least) return fail("Invalid PNM file: the pixel data is truncated");

  try {
    Image im(h.width, h.height, type);
    const bool wide = h.maxval > 255;
    const uint32_t full = wide ? 65535 : 255;
    // Rescales with rounding to the full 8-bit or 16-bit range after clamping to maxval. For
    // example, maxval 15 and v = 7 give (7·255 + 7) / 15 = 119.
    auto scale = [&](uint32_t v) -> uint32_t {
      if (v > h.maxval) v = h.maxval;
      return h.maxval == full ? v : uint32_t((uint64_t(v) * full + h.maxval / 2) / h.maxval);
    };
    // Sample i goes to byte i, or to bytes 2i and 2i+1 in native order when samples are 16-bit.
    auto put = [&](uint64_t i, uint32_t v) {
      if (wide) {
        uint16_t s = uint16_t(v);
        std::memcpy(im.data() + i * 2, &s, 2);
      } else {
        im.data()[i] = uint8_t(v);
      }
    };
    Reader r{file, h.data};
    if (h.ascii) {
      for (uint64_t i = 0; i < samples; ++i) {
        uint32_t v;
        if (h.bitmap) {
          r.skip_space_and_comments();
          if (r.at_end() || (file[r.pos] != '0' && file[r.pos] != '1'))
            return fail("Invalid PBM file: the pixel data is damaged or truncated");
          // Each PBM sample is a single character, so "0011" reads as four pixels with no
          // separators needed.
          v = file[r.pos++] == '1' ? 0 : 255;
        } else {
          if (!r.number(v)) return fail("Invalid PNM file: the pixel data is damaged or truncated");
          v = scale(v);
        }
        put(i, v);
      }
    } else if (h.bitmap) {
      const uint8_t* src = file.data() + h.data;
      for (uint32_t y = 0; y < h.height; ++y, src += raw_row) {
        uint8_t* d = im.row(y);
        // Bits are read most significant first. Pixel x sits in byte x/8 at bit 7 − x%8, so x = 9
        // is bit 6 of byte 1. The spare bits at a row's end are passed over by the src += raw_row
        // step.
        for (uint32_t x = 0; x < h.width; ++x) d[x] = (src[x >> 3] >> (7 - (x & 7)) & 1) ? 0 : 255;
      }
    } else {
      const uint8_t* src = file.data() + h.data;
      for (uint64_t i = 0; i < samples; ++i) {
        // Raw 16-bit samples are big-endian in the file; put stores them in native order.
        uint32_t v = wide ? uint32_t(src[2 * i] << 8 | src[2 * i + 1]) : src[i];
        put(i, scale(v));
      }
    }
    return im;
  } catch (const std::bad_alloc&) {
    return fail("Out of memory while decoding a PNM image");
  }
}

Result<Bytes> encode_pnm(const Image& input) {
  if (input.empty()) return fail("Cannot write PNM: the image has no pixels");
  try {
    Image converted;
    const Image* im = &input;
    // Float images are first converted to 16 bits with pixels::widen, so they are written with
    // maxval 65535.
    if (input.type() == ColorType::Rgb32F || input.type() == ColorType::Rgba32F) {
      converted = pixels::widen(
          input, input.type() == ColorType::Rgb32F ? ColorType::Rgb16 : ColorType::Rgba16);
      im = &converted;
    }
    const ColorType t = im->type();
    const int n = channels(t);
    // 8-bit images are copied byte for byte. 16-bit images are swapped per sample into the
    // big-endian order of raw Netpbm samples.
    const bool wide = bytes_per_sample(t) == 2;
    const unsigned maxval = wide ? 65535 : 255;
    std::string header;
    // One or three channels fit the classic P5 and P6 headers. Two and four channels need PAM to
    // carry alpha.
    if (n == 1 || n == 3) {
      header = std::string(n == 1 ? "P5\n" : "P6\n") + std::to_string(im->width()) + " " +
               std::to_string(im->height()) + "\n" + std::to_string(maxval) + "\n";
    } else {
      header = "P7\nWIDTH " + std::to_string(im->width()) + "\nHEIGHT " +
               std::to_string(im->height()) + "\nDEPTH " + std::to_string(n) + "\nMAXVAL " +
               std::to_string(maxval) + "\nTUPLTYPE " + (n == 2 ? "GRAYSCALE_ALPHA" : "RGB_ALPHA") +
               "\nENDHDR\n";
    }
    // The raster takes exactly the image's byte size, since each sample keeps its byte count in
    // the file.
    Bytes out(header.size() + im->size_bytes());
    std::memcpy(out.data(), header.data(), header.size());
    uint8_t* d = out.data() + header.size();
    if (!wide) {
      std::memcpy(d, im->data(), im->size_bytes());
    } else {
      const size_t count = im->size_bytes() / 2;
      const uint8_t* s = im->data();
      for (size_t i = 0; i < count; ++i) {
        uint16_t v;
        std::memcpy(&v, s + 2 * i, 2);
        // The high byte is written first whatever the host's byte order.
        d[2 * i] = uint8_t(v >> 8);
        d[2 * i + 1] = uint8_t(v);
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail("Out of memory while encoding a PNM image");
  }
}

}  // namespace
// Registers size, decode and encode only, with no separate pre-encode check.
const Codec pnm_codec{"PNM", size_pnm, decode_pnm, encode_pnm};
}  // namespace tessera::imaging
