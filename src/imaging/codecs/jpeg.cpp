// JPEG: grey files stay grey, colour files give RGB; CMYK and YCCK files are converted to RGB
// here, since the library hands their ink values back as stored. Headers are read and images
// written by TurboJPEG; pixels are decoded by libjpeg, which can stop after the last row needed
// and decode only some columns of a row.
#include <turbojpeg.h>

// jpeglib.h needs FILE and size_t declared first.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/convert.h"
#include "imaging/io.h"

namespace tessera::imaging {
namespace {

struct HandleFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleFree>;

struct Header {
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
};

std::string tj_error(const char* what, tjhandle h) {
  return std::string("JPEG ") + what + ": " + tjGetErrorStr2(h);
}

// A handle is never reused after a failed header read: TurboJPEG then reports success on the
// next call without filling in the size.
Result<Header> read_header(tjhandle h, std::span<const uint8_t> file) {
  Header hd;
  if (file.size() > ULONG_MAX) return fail("JPEG file is too large");
  if (tjDecompressHeader3(h, file.data(), (unsigned long)file.size(), &hd.width, &hd.height,
                          &hd.subsamp, &hd.colorspace) != 0)
    return fail(tj_error("header is invalid", h));
  if (hd.width <= 0 || hd.height <= 0) return fail("JPEG header holds no image size");
  return hd;
}

Result<Size> size_jpeg(std::span<const uint8_t> file) {
  Handle h(tjInitDecompress());
  if (!h) return fail("JPEG decoder could not be created");
  auto hd = read_header(h.get(), file);
  if (!hd) return fail(hd.error());
  return Size{uint32_t(hd->width), uint32_t(hd->height)};
}

// Adobe's APP14 marker says the ink values are stored inverted (as nearly all CMYK JPEGs are).
bool has_adobe_marker(std::span<const uint8_t> f) {
  size_t i = 2;
  while (i + 4 <= f.size()) {
    if (f[i] != 0xFF) return false;
    uint8_t marker = f[i + 1];
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return false;  // start of scan, end of image
    size_t len = size_t(f[i + 2]) << 8 | f[i + 3];
    if (len < 2) return false;
    if (marker == 0xEE && len >= 7 && i + 9 <= f.size() && std::memcmp(&f[i + 4], "Adobe", 5) == 0)
      return true;
    i += 2 + len;
  }
  return false;
}

// ---- decoding, through libjpeg's own interface: it decodes row by row, can skip rows and
// decode only some columns, which TurboJPEG's whole-image call cannot.
//
// libjpeg reports a fatal error through error_exit, which must not return: it jumps back to the
// guarded step that called the library. Those steps hold only plain values, so the jump leaves
// nothing undestroyed; everything that needs destruction lives outside them.

struct JpegErrors {
  jpeg_error_mgr mgr;  // first: libjpeg hands back a pointer to it
  jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// A crafted progressive file cannot make the decoder spin through endless scans.
constexpr int kMaxScans = 500;

// Each scan of a file of several scans goes over every block of its components, however little
// data it holds: a small file of hundreds of empty scans over a large image would cost seconds.
// Real files visit each block about 5 (colour) to 6 (grey) times, custom scripts of many scans
// a few dozen; more than this many visits a block is refused before anything is decoded.
constexpr uint64_t kMaxVisitsPerBlock = 64;

void error_exit(j_common_ptr c) {
  auto* errors = reinterpret_cast<JpegErrors*>(c->err);
  c->err->format_message(c, errors->text);
  std::longjmp(errors->jump, 1);
}
void emit_message(j_common_ptr, int) {}  // warnings: damaged but readable data still decodes
void watch_scans(j_common_ptr c) {
  if (!c->is_decompressor || reinterpret_cast<j_decompress_ptr>(c)->input_scan_number <= kMaxScans)
    return;
  auto* errors = reinterpret_cast<JpegErrors*>(c->err);
  std::snprintf(errors->text, sizeof errors->text, "Progressive JPEG image has more than %d scans",
                kMaxScans);
  std::longjmp(errors->jump, 1);
}

struct Decompressor {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  jpeg_progress_mgr progress{};
  bool created = false;
  ~Decompressor() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// Runs `step` (libjpeg calls on plain values only) with the error exit armed. False, with the
// library's text in d.errors.text, when the library gave up.
template <class Step>
bool guarded(Decompressor& d, Step&& step) {
  if (setjmp(d.errors.jump)) return false;
  step();
  return true;
}

std::string decode_error(const Decompressor& d) {
  return std::string("JPEG decoding failed: ") + d.errors.text;
}

// Bytes of the coefficient buffer that libjpeg keeps for the whole image while it decodes a file
// of several scans (progressive files above all): two bytes a coefficient, every component's
// blocks rounded up to whole MCUs.
uint64_t coefficient_bytes(const jpeg_decompress_struct& info) {
  if (!jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&info))) return 0;
  uint64_t total = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& comp = info.comp_info[c];
    const uint64_t h = uint64_t(std::max(comp.h_samp_factor, 1));
    const uint64_t v = uint64_t(std::max(comp.v_samp_factor, 1));
    const uint64_t w_blocks = (uint64_t(comp.width_in_blocks) + h - 1) / h * h;
    const uint64_t h_blocks = (uint64_t(comp.height_in_blocks) + v - 1) / v * v;
    total += w_blocks * h_blocks * sizeof(JBLOCK);
  }
  return total;
}

// The blocks that decoding the file's scans would visit, counted from its start-of-scan markers
// (the entropy-coded data between them is skipped as libjpeg skips it: a 0xFF byte followed by
// 0 or a restart marker belongs to the data), against the blocks of the image. A first scan of
// DC coefficients codes each of its blocks in one bit at least: a file whose rest cannot hold them
// is cut off within that scan and is refused before the image and the coefficients are allocated (a
// few hundred bytes could otherwise make the decoder clear most of a gigabyte).
Result<void> check_scan_work(std::span<const uint8_t> f, const jpeg_decompress_struct& info) {
  uint64_t blocks = 0;
  for (int c = 0; c < info.num_components; ++c)
    blocks += uint64_t(info.comp_info[c].width_in_blocks) * info.comp_info[c].height_in_blocks;
  const uint64_t limit = kMaxVisitsPerBlock * blocks;
  uint64_t visits = 0;
  bool first_scan = true;
  size_t i = 2;  // after the start-of-image marker
  while (i + 1 < f.size()) {
    if (f[i] != 0xFF) {  // junk or entropy-coded data: on to the next marker
      const void* next = std::memchr(f.data() + i, 0xFF, f.size() - i);
      if (!next) break;
      i = size_t(static_cast<const uint8_t*>(next) - f.data());
      continue;
    }
    const uint8_t marker = f[i + 1];
    if (marker == 0xFF || marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += marker == 0xFF ? 1 : 2;  // fill byte, stuffed zero, restart marker
      continue;
    }
    if (marker == 0xD9) break;  // end of image
    if (marker == 0x01 || marker == 0xD8) {
      i += 2;
      continue;
    }
    if (i + 4 > f.size()) break;
    const size_t len = size_t(f[i + 2]) << 8 | f[i + 3];
    if (marker == 0xDA && len >= 3 && i + 2 + len <= f.size()) {
      const int ns = f[i + 4];
      for (int k = 0; k < ns && size_t(5 + 2 * k) < len; ++k) {
        const int id = f[i + 5 + 2 * k];
        for (int c = 0; c < info.num_components; ++c)
          if (info.comp_info[c].component_id == id)
            visits +=
                uint64_t(info.comp_info[c].width_in_blocks) * info.comp_info[c].height_in_blocks;
      }
      const size_t ss_at = i + 5 + 2 * size_t(ns), data_at = i + 2 + len;
      const bool dc = ss_at < data_at && f[ss_at] == 0;  // a DC scan (AC ones may skip blocks)
      if (first_scan && dc && (visits + 7) / 8 > f.size() - data_at)
        return fail("JPEG decoding failed: the file is truncated");
      first_scan = false;
      if (visits > limit)
        return fail("JPEG decoding failed: the file's scans would go over its image more than " +
                    std::to_string(kMaxVisitsPerBlock) + " times");
    }
    if (len < 2) break;
    i += 2 + len;
  }
  return {};
}

// Whether decoding only some columns and starting below the first row is known to give the
// same pixels as the whole decode: grey and YCbCr/RGB files whose components are sampled at
// full or half resolution (4:4:4, 4:2:2, 4:4:0, 4:2:0), the cases the tests compare. CMYK and
// unusual samplings are decoded from the first row and across the whole width.
bool region_decode_proven(const jpeg_decompress_struct& info) {
  if (info.out_color_space != JCS_GRAYSCALE && info.out_color_space != JCS_RGB) return false;
  if (info.max_h_samp_factor > 2 || info.max_v_samp_factor > 2) return false;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& comp = info.comp_info[c];
    if (comp.h_samp_factor < 1 || comp.h_samp_factor > 2 || comp.v_samp_factor < 1 ||
        comp.v_samp_factor > 2)
      return false;
  }
  return true;
}

// Ink values to RGB; Adobe files store them inverted.
void cmyk_to_rgb(const uint8_t* s, uint8_t* d, size_t n, bool inverted) {
  for (size_t i = 0; i < n; ++i, s += 4, d += 3) {
    unsigned c = s[0], m = s[1], y = s[2], k = s[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    d[0] = uint8_t((c * k + 127) / 255);
    d[1] = uint8_t((m * k + 127) / 255);
    d[2] = uint8_t((y * k + 127) / 255);
  }
}

// The pixels of `rect` (within the image) as decode_jpeg gives them. Rows below the rectangle
// are never decoded. Where region_decode_proven holds, rows above it are skipped and only the
// columns around it are decoded, with a margin of two MCUs on each side inside the image: the
// smooth chroma upsampling treats the edges of the decoded columns as image edges, and the
// margin keeps those edges away from the pixels delivered.
Result<Image> decode_jpeg_rect(std::span<const uint8_t> file, Rect rect, uint64_t budget) {
  // TurboJPEG's header read is the gate, as for the file's size: the same files are refused with
  // the same texts whichever call reads them.
  {
    Handle h(tjInitDecompress());
    if (!h) return fail("JPEG decoder could not be created");
    auto hd = read_header(h.get(), file);
    if (!hd) return fail(hd.error());
    const ColorType full_type = hd->colorspace == TJCS_GRAY ? ColorType::L8 : ColorType::Rgb8;
    if (auto ok = check_budget(hd->width, hd->height, full_type, budget); !ok)
      return fail(ok.error());
  }

  Decompressor d;
  d.info.err = jpeg_std_error(&d.errors.mgr);
  d.errors.mgr.error_exit = error_exit;
  d.errors.mgr.emit_message = emit_message;
  j_decompress_ptr info = &d.info;
  if (!guarded(d, [&] { jpeg_create_decompress(info); })) return fail(decode_error(d));
  d.created = true;
  d.progress.progress_monitor = watch_scans;
  info->progress = &d.progress;
  if (!guarded(d, [&] {
        jpeg_mem_src(info, file.data(), (unsigned long)file.size());
        jpeg_read_header(info, TRUE);
      }))
    return fail(decode_error(d));

  if (jpeg_has_multiple_scans(info)) {
    if (auto ok = check_scan_work(file, *info); !ok) return fail(ok.error());
  }

  const uint32_t width = info->image_width, height = info->image_height;
  if (rect.width == 0 || rect.height == 0 || rect.x >= width || rect.y >= height ||
      rect.width > width - rect.x || rect.height > height - rect.y)
    return fail("JPEG decoding failed: the rectangle lies outside the image");
  const bool grey = info->jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  info->out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  const ColorType type = grey ? ColorType::L8 : ColorType::Rgb8;
  const int in_n = grey ? 1 : cmyk ? 4 : 3;

  // The budget holds for the whole decode: the pixels delivered and the decoder's own buffer of
  // the whole image's coefficients, when the file has one. (Row buffers are a few rows wide.)
  auto claim = claim_budget(rect.width, rect.height, type, budget, coefficient_bytes(*info));
  if (!claim) return fail(claim.error());

  const bool whole = rect.x == 0 && rect.y == 0 && rect.width == width && rect.height == height;
  const bool region = !whole && region_decode_proven(*info);
  const bool inverted = cmyk && has_adobe_marker(file);

  Image out(rect.width, rect.height, type);
  // Whole images other than CMYK are decoded straight into the result; otherwise a few rows at
  // a time into a strip, from which the rectangle's columns are taken.
  const bool direct = whole && !cmyk;
  JDIMENSION first_col = 0, cols = width, first_row = 0;
  if (!guarded(d, [&] {
        jpeg_start_decompress(info);
        if (region) {
          const uint32_t mcu_w = uint32_t(info->max_h_samp_factor) * DCTSIZE;
          const uint32_t mcu_h = uint32_t(info->max_v_samp_factor) * DCTSIZE;
          const uint32_t left = rect.x > 2 * mcu_w ? rect.x - 2 * mcu_w : 0;
          const uint32_t right =
              std::min<uint64_t>(uint64_t(rect.x) + rect.width + 2 * mcu_w, width);
          first_col = left;
          cols = right - left;
          if (first_col != 0 || cols != width) jpeg_crop_scanline(info, &first_col, &cols);
          first_row = rect.y > 2 * mcu_h ? rect.y - 2 * mcu_h : 0;
          if (first_row) jpeg_skip_scanlines(info, first_row);
        }
      }))
    return fail(decode_error(d));
  if (info->output_scanline != first_row || info->output_width != cols ||
      info->output_components != in_n)
    return fail("JPEG decoding failed: the decoder did not start where it was asked to");

  constexpr JDIMENSION kStripRows = 16;
  std::vector<uint8_t> strip(direct ? 0 : size_t(cols) * in_n * kStripRows);
  JSAMPROW rows[kStripRows];
  const size_t skip_cols = rect.x - first_col;
  const uint32_t end_row = rect.y + rect.height;
  uint8_t* const result = out.data();
  const size_t out_row = out.row_bytes();
  if (!guarded(d, [&] {
        while (info->output_scanline < end_row) {
          const JDIMENSION at = info->output_scanline;
          const JDIMENSION want = std::min<JDIMENSION>(kStripRows, end_row - at);
          for (JDIMENSION i = 0; i < want; ++i)
            rows[i] =
                direct ? result + size_t(at + i) * out_row : strip.data() + size_t(i) * cols * in_n;
          const JDIMENSION got = jpeg_read_scanlines(info, rows, want);
          if (got == 0) break;  // cannot happen with data in memory; never spin
          if (direct) continue;
          for (JDIMENSION i = 0; i < got; ++i) {
            const JDIMENSION y = at + i;
            if (y < rect.y) continue;
            const uint8_t* from = rows[i] + skip_cols * in_n;
            uint8_t* to = result + size_t(y - rect.y) * out_row;
            if (cmyk)
              cmyk_to_rgb(from, to, rect.width, inverted);
            else
              std::memcpy(to, from, out_row);
          }
        }
        // Everything needed is decoded; the rest of the data is never read.
        jpeg_abort_decompress(info);
      }))
    return fail(decode_error(d));
  if (info->output_scanline < end_row)
    return fail("JPEG decoding failed: the decoder stopped before the last row");
  return out;
}

Result<Image> decode_jpeg_impl(std::span<const uint8_t> file, uint64_t budget) {
  Size size;
  {
    Handle h(tjInitDecompress());
    if (!h) return fail("JPEG decoder could not be created");
    auto hd = read_header(h.get(), file);
    if (!hd) return fail(hd.error());
    size = Size{uint32_t(hd->width), uint32_t(hd->height)};
  }
  return decode_jpeg_rect(file, Rect{0, 0, size.width, size.height}, budget);
}

Result<Image> decode_jpeg(std::span<const uint8_t> file, uint64_t budget) {
  try {
    return decode_jpeg_impl(file, budget);
  } catch (const std::bad_alloc&) {
    return fail("JPEG decoding ran out of memory");
  }
}

Result<Image> decode_jpeg_region(std::span<const uint8_t> file, Rect rect, uint64_t budget) {
  try {
    return decode_jpeg_rect(file, rect, budget);
  } catch (const std::bad_alloc&) {
    return fail("JPEG decoding ran out of memory");
  }
}

Result<Bytes> encode_default(const Image& image) {
  return encode_jpeg(image, 75);
}

Result<void> check_default(uint32_t width, uint32_t height, ColorType) {
  return check_jpeg_encodable(width, height);
}

}  // namespace

Result<void> check_jpeg_encodable(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return fail("JPEG cannot hold an image of zero width or height");
  if (width > 65535 || height > 65535)
    return fail("JPEG cannot hold an image wider or higher than 65535 pixels");
  return {};
}

Result<Bytes> encode_jpeg(const Image& image, int quality) {
  // Refused before any conversion is made for it.
  if (auto ok = check_jpeg_encodable(image.width(), image.height()); !ok) return fail(ok.error());
  if (image.type() != ColorType::L8 && image.type() != ColorType::Rgb8) {
    // Only what JPEG cannot hold is converted: alpha dropped, deep samples brought to 8 bits.
    auto converted = image_for_jpeg(image);
    if (!converted) return fail(converted.error());
    return encode_jpeg(*converted, quality);
  }
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;
  try {
    Handle h(tjInitCompress());
    if (!h) return fail("JPEG encoder could not be created");
    bool grey = image.type() == ColorType::L8;
    const int samp = grey ? TJSAMP_GRAY : TJSAMP_420;
    // In a bulk run the output goes into a buffer that the thread keeps, large enough for any
    // output of this size, so that each image does not fault in a fresh one.
    const unsigned long bound = tjBufSize(int(image.width()), int(image.height()), samp);
    unsigned char* kept = bound == (unsigned long)-1 ? nullptr : reusable_buffer(bound);
    unsigned char* out = kept;
    unsigned long len = kept ? bound : 0;
    int rc = tjCompress2(h.get(), image.data(), int(image.width()), int(image.row_bytes()),
                         int(image.height()), grey ? TJPF_GRAY : TJPF_RGB, &out, &len, samp,
                         quality, kept ? TJFLAG_NOREALLOC : 0);
    std::unique_ptr<unsigned char, decltype(&tjFree)> owned(kept ? nullptr : out, &tjFree);
    if (rc != 0) return fail(tj_error("encoding failed", h.get()));
    return Bytes(out, out + len);
  } catch (const std::bad_alloc&) {
    return fail("JPEG encoding ran out of memory");
  }
}

const Codec jpeg_codec = {
    .name = "JPEG",
    .read_size = size_jpeg,
    .decode = decode_jpeg,
    .encode = encode_default,
    .check_encodable = check_default,
    .decode_rect = decode_jpeg_region,
};
}  // namespace tessera::imaging
