// PNG through libspng: every integer colour type and depth kept, palettes expanded to RGB (RGBA
// when a tRNS chunk gives the entries alpha), a tRNS chunk turned into an alpha channel.
#include <libdeflate.h>
#include <spng.h>
#include <tbb/parallel_for.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"

namespace tessera::imaging {
namespace {

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

// Ancillary chunks (text, ICC profiles, ...) may not make the decoder hold more than this.
constexpr size_t kChunkLimit = 64u << 20;

std::string png_error(const char* what, int err) {
  return std::string("PNG ") + what + ": " + spng_strerror(err);
}

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kChunkFrame = 12;  // a chunk's length, type and CRC

uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

Result<Ctx> open(std::span<const uint8_t> file, spng_ihdr& ihdr) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return fail("PNG decoder could not be created");
  spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkLimit);
  int err = spng_set_png_buffer(ctx.get(), const_cast<uint8_t*>(file.data()), file.size());
  if (!err) err = spng_get_ihdr(ctx.get(), &ihdr);
  // libspng checks IHDR's checksum only when it reads the next chunk; a header read alone
  // must not give sizes from a damaged header either.
  constexpr size_t kIhdrEnd = sizeof kSignature + kChunkFrame + 13;
  if (!err && (file.size() < kIhdrEnd ||
               libdeflate_crc32(0, file.data() + 12, 17) != get_u32(file.data() + kIhdrEnd - 4)))
    err = SPNG_ECHUNK_CRC;
  if (err) return fail(png_error("header is invalid", err));
  return ctx;
}

Result<Size> size_png(std::span<const uint8_t> file) {
  spng_ihdr ihdr{};
  auto ctx = open(file, ihdr);
  if (!ctx) return fail(ctx.error());
  return Size{ihdr.width, ihdr.height};
}

// Every chunk after the signature up to IEND is whole and carries the checksum of its type and
// data, critical and ancillary chunks alike (tRNS is ancillary, yet it decides the alpha). A
// file that ends after a whole chunk without IEND passes, as it always has.
Result<void> check_chunks(std::span<const uint8_t> file) {
  const uint8_t* p = file.data();
  for (size_t at = sizeof kSignature; at < file.size();) {
    const size_t left = file.size() - at;
    if (left < kChunkFrame || get_u32(p + at) > left - kChunkFrame)
      return fail("PNG file is damaged: a chunk runs past the end of the file");
    const uint32_t len = get_u32(p + at);
    if (libdeflate_crc32(0, p + at + 4, 4 + size_t(len)) != get_u32(p + at + 8 + len))
      return fail(png_error("file is damaged", SPNG_ECHUNK_CRC));
    if (std::memcmp(p + at + 4, "IEND", 4) == 0) break;
    at += kChunkFrame + len;
  }
  return {};
}

// The smallest colour type the header allows, before any other chunk is read.
ColorType least_type(const spng_ihdr& ihdr) {
  const bool deep16 = ihdr.bit_depth == 16;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      return deep16 ? ColorType::L16 : ColorType::L8;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return deep16 ? ColorType::La16 : ColorType::La8;
    case SPNG_COLOR_TYPE_TRUECOLOR:
    case SPNG_COLOR_TYPE_INDEXED:
      return deep16 ? ColorType::Rgb16 : ColorType::Rgb8;
    default:
      return deep16 ? ColorType::Rgba16 : ColorType::Rgba8;
  }
}

// The decoded image's colour type, and libspng's output format and flags that give it.
struct Layout {
  ColorType type = ColorType::L8;
  int fmt = SPNG_FMT_PNG;
  int flags = 0;
  size_t row_bytes = 0;  // one decoded row of the whole width
};

Result<Layout> layout_of(spng_ctx* ctx, const spng_ihdr& ihdr) {
  spng_trns trns{};
  int trns_err = spng_get_trns(ctx, &trns);
  if (trns_err && trns_err != SPNG_ECHUNKAVAIL) return fail(png_error("file is damaged", trns_err));
  bool has_trns = trns_err == 0;
  bool deep = ihdr.bit_depth == 16;

  Layout l;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (has_trns) {
        l.type = deep ? ColorType::La16 : ColorType::La8;
        l.fmt = deep ? SPNG_FMT_GA16 : SPNG_FMT_GA8;
        l.flags = SPNG_DECODE_TRNS;
      } else {
        l.type = deep ? ColorType::L16 : ColorType::L8;
        l.fmt = deep ? SPNG_FMT_PNG : SPNG_FMT_G8;
      }
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      l.type = deep ? ColorType::La16 : ColorType::La8;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (has_trns) {
        l.type = deep ? ColorType::Rgba16 : ColorType::Rgba8;
        l.fmt = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
        l.flags = SPNG_DECODE_TRNS;
      } else {
        l.type = deep ? ColorType::Rgb16 : ColorType::Rgb8;
      }
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      l.type = deep ? ColorType::Rgba16 : ColorType::Rgba8;
      break;
    case SPNG_COLOR_TYPE_INDEXED:
      // Only a tRNS chunk gives palette entries alpha; without one the image is opaque RGB.
      l.type = has_trns ? ColorType::Rgba8 : ColorType::Rgb8;
      l.fmt = has_trns ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
      l.flags = has_trns ? SPNG_DECODE_TRNS : 0;
      break;
    default:
      return fail("PNG colour type is not supported");
  }
  size_t need = 0;
  if (int err = spng_decoded_image_size(ctx, l.fmt, &need))
    return fail(png_error("file is damaged", err));
  l.row_bytes = size_t(ihdr.width) * size_t(bytes_per_pixel(l.type));
  if (need != l.row_bytes * ihdr.height) return fail("PNG decoder gave an unexpected image size");
  return l;
}

Result<Image> decode_png_impl(std::span<const uint8_t> file, uint64_t budget) {
  spng_ihdr ihdr{};
  auto opened = open(file, ihdr);
  if (!opened) return fail(opened.error());
  spng_ctx* ctx = opened->get();

  // The budget is decided from IHDR alone first (for the smallest type the file can give), so
  // a huge image is refused before the decoder reads any further chunk.
  if (auto ok = check_budget(ihdr.width, ihdr.height, least_type(ihdr), budget); !ok)
    return fail(ok.error());
  // Every chunk's checksum is checked here, with a fast CRC, before any is used. libspng then
  // skips its own (a quirk of its settings: ignoring ancillary checksums skips the critical ones
  // too), and still checks the zlib stream's Adler-32; were that quirk gone, it would only check
  // the same chunks twice.
  if (auto ok = check_chunks(file); !ok) return fail(ok.error());
  spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_USE);

  auto layout = layout_of(ctx, ihdr);
  if (!layout) return fail(layout.error());
  auto claim = claim_budget(ihdr.width, ihdr.height, layout->type, budget);
  if (!claim) return fail(claim.error());
  Image image(ihdr.width, ihdr.height, layout->type);
  if (int err =
          spng_decode_image(ctx, image.data(), image.size_bytes(), layout->fmt, layout->flags))
    return fail(png_error("file is damaged", err));
  return image;
}

Result<Image> decode_png(std::span<const uint8_t> file, uint64_t budget) {
  try {
    return decode_png_impl(file, budget);
  } catch (const std::bad_alloc&) {
    return fail("PNG decoding ran out of memory");
  }
}

// The rows of a rectangle, decoded one by one from the top of the image and no further than the
// rectangle's last row: the data after it, with the checksums of the chunks that hold it and
// the zlib stream's Adler-32, is never read, as a JPEG crop never reads the rest of its file.
// The chunks before the rectangle's data are checked as they are read (by libspng, here). An
// interlaced image spreads every row over seven passes, so it is decoded whole and cut.
Result<Image> decode_png_rect_impl(std::span<const uint8_t> file, Rect rect, uint64_t budget) {
  spng_ihdr ihdr{};
  auto opened = open(file, ihdr);
  if (!opened) return fail(opened.error());
  spng_ctx* ctx = opened->get();
  if (rect.width == 0 || rect.height == 0 || rect.x >= ihdr.width || rect.y >= ihdr.height ||
      rect.width > ihdr.width - rect.x || rect.height > ihdr.height - rect.y)
    return fail("PNG decoding failed: the rectangle lies outside the image");
  if (auto ok = check_budget(ihdr.width, ihdr.height, least_type(ihdr), budget); !ok)
    return fail(ok.error());

  if (ihdr.interlace_method != SPNG_INTERLACE_NONE) {
    opened->reset();
    auto whole = decode_png_impl(file, budget);
    if (!whole) return fail(whole.error());
    auto claim = claim_budget(rect.width, rect.height, whole->type(), budget);
    if (!claim) return fail(claim.error());
    Image out(rect.width, rect.height, whole->type());
    const size_t skip = size_t(rect.x) * size_t(bytes_per_pixel(out.type()));
    for (uint32_t y = 0; y < rect.height; ++y)
      std::memcpy(out.row(y), whole->row(rect.y + y) + skip, out.row_bytes());
    return out;
  }

  spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  auto layout = layout_of(ctx, ihdr);
  if (!layout) return fail(layout.error());
  // A file refused whole is refused here too; what is held is the rectangle and one row.
  if (auto ok = check_budget(ihdr.width, ihdr.height, layout->type, budget); !ok)
    return fail(ok.error());
  const bool full_rows = rect.x == 0 && rect.width == ihdr.width;
  auto claim = claim_budget(rect.width, rect.height, layout->type, budget,
                            full_rows ? 0 : layout->row_bytes);
  if (!claim) return fail(claim.error());

  if (int err =
          spng_decode_image(ctx, nullptr, 0, layout->fmt, layout->flags | SPNG_DECODE_PROGRESSIVE))
    return fail(png_error("file is damaged", err));
  Image out(rect.width, rect.height, layout->type);
  // Rows above the rectangle are decoded into `row` too (each row is unfiltered against the
  // one above it) and dropped.
  std::vector<uint8_t> row(full_rows && rect.y == 0 ? 0 : layout->row_bytes);
  const size_t skip = size_t(rect.x) * size_t(bytes_per_pixel(layout->type));
  const uint32_t end = rect.y + rect.height;
  for (uint32_t y = 0; y < end; ++y) {
    const bool straight = full_rows && y >= rect.y;
    uint8_t* to = straight ? out.row(y - rect.y) : row.data();
    const int err = spng_decode_row(ctx, to, layout->row_bytes);
    // libspng answers the last row of the image with "end of image".
    if (err && !(err == SPNG_EOI && y + 1 == ihdr.height))
      return fail(png_error("file is damaged", err));
    if (!straight && y >= rect.y) std::memcpy(out.row(y - rect.y), to + skip, out.row_bytes());
  }
  return out;
}

Result<Image> decode_png_rect(std::span<const uint8_t> file, Rect rect, uint64_t budget) {
  try {
    return decode_png_rect_impl(file, rect, budget);
  } catch (const std::bad_alloc&) {
    return fail("PNG decoding ran out of memory");
  }
}

// The header of an image of one of the eight integer types.
spng_ihdr header_for(const Image& image) {
  spng_ihdr ihdr{};
  ihdr.width = image.width();
  ihdr.height = image.height();
  ihdr.bit_depth = bytes_per_sample(image.type()) == 2 ? 16 : 8;
  switch (channels(image.type())) {
    case 1:
      ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
      break;
    case 2:
      ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
      break;
    case 3:
      ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
      break;
    default:
      ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
      break;
  }
  return ihdr;
}

// libspng's defaults (zlib level 6, adaptive filters), or with `fast` zlib level 1 and the Up
// filter on every row.
Result<Bytes> encode_png_spng(const Image& image, spng_ihdr ihdr, bool fast) {
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return fail("PNG encoder could not be created");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (fast) {
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
  }
  int err = spng_set_ihdr(ctx.get(), &ihdr);
  if (!err)
    err = spng_encode_image(ctx.get(), image.data(), image.size_bytes(), SPNG_FMT_PNG,
                            SPNG_ENCODE_FINALIZE);
  if (err) return fail(png_error("encoding failed", err));
  size_t len = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (!buf || err) {
    std::free(buf);
    return fail(png_error("encoding failed", err ? err : SPNG_EMEM));
  }
  std::unique_ptr<void, decltype(&std::free)> owned(buf, &std::free);
  const auto* bytes = static_cast<const uint8_t*>(buf);
  return Bytes(bytes, bytes + len);
}

Result<Bytes> encode_png_impl(const Image& image) {
  if (is_float(image.type()))
    return fail(std::string("PNG cannot hold ") + color_type_name(image.type()) + " images");
  if (image.empty()) return fail("PNG cannot hold an image of zero width or height");
  return encode_png_spng(image, header_for(image), false);
}

Result<Bytes> encode_png(const Image& image) {
  try {
    return encode_png_impl(image);
  } catch (const std::bad_alloc&) {
    return fail("PNG encoding ran out of memory");
  }
}

// --- The fast encoder for PNGs that stay inside the program (data URLs).
//
// Every row takes the Average filter (each byte minus the mean of the bytes to its left and
// above it; no per-row filter search), which on photographs compresses better than the other
// single filters. A small image is compressed in one call by libdeflate at its fastest level. A
// large one is cut into pieces of whole rows that the worker pool filters and compresses at
// once, each with zlib at level 1 into raw deflate blocks that end on a byte (a sync flush), so
// that the pieces in a row form one zlib stream; each piece goes into an IDAT chunk of its own,
// and the Adler-32 sums of the pieces are combined into the stream's. Images whose filtered rows
// would take more than kWholeStreamLimit are streamed through libspng at zlib level 1 instead,
// so that no second copy of a huge image is held.
constexpr size_t kWholeStreamLimit = size_t(256) << 20;
constexpr size_t kPieceBytes = size_t(256) << 10;        // filtered bytes per piece, about
constexpr size_t kPiecesFrom = size_t(4) * kPieceBytes;  // smaller images are one piece

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Image row y in PNG's byte order: the row itself, or for 16-bit samples (big-endian in PNG)
// swapped into `swapped`.
const uint8_t* png_order_row(const Image& image, uint32_t y, bool deep, uint8_t* swapped) {
  const uint8_t* row = image.row(y);
  if (!deep) return row;
  const size_t n = image.row_bytes();
  for (size_t i = 0; i < n; i += 2) swapped[i] = row[i + 1], swapped[i + 1] = row[i];
  return swapped;
}

// One filtered row: the filter byte 3, then each byte minus the floor of the mean of the byte
// one pixel (`bpp` bytes) to the left and the byte above, either counted as 0 where there is
// none (`above` null on the first row).
void filter_row_average(const uint8_t* __restrict row, const uint8_t* __restrict above, size_t n,
                        size_t bpp, uint8_t* __restrict out) {
  out[0] = 3;
  ++out;
  const size_t lead = std::min(bpp, n);
  if (above) {
    for (size_t i = 0; i < lead; ++i) out[i] = uint8_t(row[i] - (above[i] >> 1));
    for (size_t i = lead; i < n; ++i)
      out[i] = uint8_t(row[i] - ((unsigned(row[i - bpp]) + above[i]) >> 1));
  } else {
    for (size_t i = 0; i < lead; ++i) out[i] = row[i];
    for (size_t i = lead; i < n; ++i) out[i] = uint8_t(row[i] - (row[i - bpp] >> 1));
  }
}

// Rows y_begin <= y < y_end filtered into `out` ((row_bytes + 1) per row); `swapped` holds two
// rows for 16-bit images.
void filter_rows(const Image& image, uint32_t y_begin, uint32_t y_end, bool deep, uint8_t* swapped,
                 uint8_t* out) {
  const size_t n = image.row_bytes(), bpp = size_t(bytes_per_pixel(image.type()));
  const uint8_t* above =
      y_begin ? png_order_row(image, y_begin - 1, deep, swapped + (y_begin + 1) % 2 * n) : nullptr;
  for (uint32_t y = y_begin; y < y_end; ++y, out += n + 1) {
    const uint8_t* row = png_order_row(image, y, deep, swapped + y % 2 * n);
    filter_row_average(row, above, n, bpp, out);
    above = row;
  }
}

// Large temporaries live in image buffers: mapped on their own with huge pages and not
// zero-filled, where a vector would fault in and clear every 4 KiB page first.
Image scratch_bytes(size_t n) {
  return Image(uint32_t(n), 1, ColorType::L8);
}

constexpr size_t kHeadBytes = sizeof kSignature + 25;  // the signature and the IHDR chunk
constexpr uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

void put_head(uint8_t* p, const spng_ihdr& ihdr) {
  std::memcpy(p, kSignature, sizeof kSignature);
  uint8_t* chunk = p + sizeof kSignature;
  put_u32(chunk, 13);
  std::memcpy(chunk + 4, "IHDR", 4);
  uint8_t* head = chunk + 8;
  put_u32(head, ihdr.width);
  put_u32(head + 4, ihdr.height);
  head[8] = ihdr.bit_depth, head[9] = ihdr.color_type;
  head[10] = head[11] = head[12] = 0;  // deflate, adaptive filtering, no interlace
  put_u32(head + 13, libdeflate_crc32(0, chunk + 4, 17));
}

// Frames the `len` data bytes at p + 8 as an IDAT chunk; returns the chunk's whole length.
size_t frame_idat(uint8_t* p, size_t len) {
  put_u32(p, uint32_t(len));
  std::memcpy(p + 4, "IDAT", 4);
  put_u32(p + 8 + len, libdeflate_crc32(0, p + 4, 4 + len));
  return len + kChunkFrame;
}

// The whole image as one piece: filtered at once and compressed in one libdeflate call.
Result<void> encode_one_piece(const Image& image, const spng_ihdr& ihdr,
                              const std::function<void(std::span<const uint8_t>)>& sink) {
  const size_t row = image.row_bytes(), h = image.height();
  const bool deep = ihdr.bit_depth == 16;
  Image filtered = scratch_bytes((row + 1) * h);
  Bytes swapped(deep ? 2 * row : 0);
  filter_rows(image, 0, uint32_t(h), deep, swapped.data(), filtered.data());

  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(1));
  if (!compressor) return fail("PNG encoding ran out of memory");
  const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered.size_bytes());
  Image file = scratch_bytes(kHeadBytes + kChunkFrame + bound + sizeof kIend);
  uint8_t* p = file.data();
  put_head(p, ihdr);
  // The zlib stream goes straight into the IDAT chunk's data; length and CRC around it.
  uint8_t* idat = p + kHeadBytes;
  const size_t len = libdeflate_zlib_compress(compressor.get(), filtered.data(),
                                              filtered.size_bytes(), idat + 8, bound);
  if (len == 0 || len > UINT32_MAX) return fail("PNG encoding failed: the stream did not fit");
  uint8_t* iend = idat + frame_idat(idat, len);
  std::memcpy(iend, kIend, sizeof kIend);
  sink({p, size_t(iend + sizeof kIend - p)});
  return {};
}

struct DeflateEnd {
  void operator()(z_stream* z) const { deflateEnd(z); }
};

// One piece of the stream, rows y_begin <= y < y_end, filtered and compressed as an IDAT chunk
// at `out` (at most `room` bytes); the first piece begins with the zlib header, the last one
// ends the deflate stream. Returns the chunk's length and the Adler-32 sum of the piece's
// filtered bytes, or 0 when it did not fit.
struct Piece {
  size_t chunk_len = 0;
  uint32_t adler = 1;
  size_t filtered_len = 0;
};

Piece encode_piece(const Image& image, uint32_t y_begin, uint32_t y_end, bool deep, bool first,
                   bool last, uint8_t* out, size_t room) {
  const size_t row = image.row_bytes();
  Piece piece;
  piece.filtered_len = (row + 1) * (y_end - y_begin);
  std::vector<uint8_t> filtered(piece.filtered_len);
  std::vector<uint8_t> swapped(deep ? 2 * row : 0);
  filter_rows(image, y_begin, y_end, deep, swapped.data(), filtered.data());
  piece.adler = libdeflate_adler32(1, filtered.data(), filtered.size());

  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::unique_ptr<z_stream, DeflateEnd> owner(&z);
  uint8_t* data = out + 8;
  size_t head = 0;
  if (first) data[0] = 0x78, data[1] = 0x01, head = 2;  // deflate, 32 KiB window, fastest
  z.next_in = filtered.data();
  z.avail_in = uInt(filtered.size());
  z.next_out = data + head;
  z.avail_out = uInt(room - kChunkFrame - head);
  const int done = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  if (last ? done != Z_STREAM_END : (done != Z_OK || z.avail_in != 0 || z.avail_out == 0))
    return {};
  piece.chunk_len = frame_idat(out, head + z.total_out);
  return piece;
}

Result<void> encode_in_pieces(const Image& image, const spng_ihdr& ihdr,
                              const std::function<void(std::span<const uint8_t>)>& sink) {
  const size_t row = image.row_bytes();
  const uint32_t h = image.height();
  const bool deep = ihdr.bit_depth == 16;
  const uint32_t rows_per_piece = uint32_t(std::max<size_t>(1, kPieceBytes / (row + 1)));
  const size_t count = (size_t(h) + rows_per_piece - 1) / rows_per_piece;

  // Each piece compresses into its own region of the file buffer; the regions are then moved
  // together.
  std::vector<size_t> offset(count + 1);
  offset[0] = kHeadBytes;
  for (size_t i = 0; i < count; ++i) {
    const size_t rows = std::min<size_t>(rows_per_piece, h - i * rows_per_piece);
    // zlib's bound for one stream, plus the zlib header and the sync flush's empty block.
    const size_t bound = compressBound(uLong((row + 1) * rows)) + 16;
    offset[i + 1] = offset[i] + kChunkFrame + bound;
  }
  Image file = scratch_bytes(offset[count] + kChunkFrame + 4 + sizeof kIend);
  uint8_t* p = file.data();
  put_head(p, ihdr);

  std::vector<Piece> pieces(count);
  tbb::parallel_for(size_t(0), count, [&](size_t i) {
    const uint32_t y0 = uint32_t(i * rows_per_piece);
    const uint32_t y1 = std::min<uint32_t>(h, y0 + rows_per_piece);
    pieces[i] = encode_piece(image, y0, y1, deep, i == 0, i + 1 == count, p + offset[i],
                             offset[i + 1] - offset[i]);
  });

  uint8_t* end = p + kHeadBytes;
  uint32_t adler = 1;
  for (size_t i = 0; i < count; ++i) {
    if (pieces[i].chunk_len == 0) return fail("PNG encoding failed: the stream did not fit");
    std::memmove(end, p + offset[i], pieces[i].chunk_len);
    end += pieces[i].chunk_len;
    adler = uint32_t(adler32_combine(adler, pieces[i].adler, z_off_t(pieces[i].filtered_len)));
  }
  put_u32(end + 8, adler);  // the zlib stream's checksum, in an IDAT of its own
  end += frame_idat(end, 4);
  std::memcpy(end, kIend, sizeof kIend);
  sink({p, size_t(end + sizeof kIend - p)});
  return {};
}

Result<void> encode_png_fast_impl(const Image& image,
                                  const std::function<void(std::span<const uint8_t>)>& sink,
                                  Threads threads) {
  if (is_float(image.type()))
    return fail(std::string("PNG cannot hold ") + color_type_name(image.type()) + " images");
  if (image.empty()) return fail("PNG cannot hold an image of zero width or height");
  const spng_ihdr ihdr = header_for(image);
  const size_t row = image.row_bytes(), h = image.height();
  if (row + 1 > kWholeStreamLimit / h) {
    auto png = encode_png_spng(image, ihdr, true);
    if (!png) return fail(png.error());
    sink(*png);
    return {};
  }
  if (threads == Threads::Pool && (row + 1) * h >= kPiecesFrom && h > 1)
    return encode_in_pieces(image, ihdr, sink);
  return encode_one_piece(image, ihdr, sink);
}

}  // namespace

Result<void> encode_png_fast_to(const Image& image,
                                const std::function<void(std::span<const uint8_t>)>& sink,
                                Threads threads) {
  try {
    return encode_png_fast_impl(image, sink, threads);
  } catch (const std::bad_alloc&) {
    return fail("PNG encoding ran out of memory");
  }
}

Result<Bytes> encode_png_fast(const Image& image, Threads threads) {
  Bytes out;
  auto done = encode_png_fast_to(
      image, [&](std::span<const uint8_t> png) { out.assign(png.begin(), png.end()); }, threads);
  if (!done) return fail(done.error());
  return out;
}

const Codec png_codec{
    .name = "PNG",
    .read_size = size_png,
    .decode = decode_png,
    .encode = encode_png,
    .decode_rect = decode_png_rect,
};
}  // namespace tessera::imaging
