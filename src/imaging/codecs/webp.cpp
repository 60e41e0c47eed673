// WebP through libwebp: still images as RGB or RGBA, the first frame of an animation as RGBA;
// written lossless with the exact colours kept under transparent pixels.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "imaging/codecs/codec.h"
#include "imaging/convert.h"

namespace tessera::imaging {
namespace {

// Turns a libwebp decoder status into the text of an error message; any status not listed,
// including one from a newer libwebp, becomes "unknown error".
const char* vp8_status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "the data is damaged";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "a feature of the file is not supported";
    case VP8_STATUS_SUSPENDED:
      return "decoding was suspended";
    case VP8_STATUS_USER_ABORT:
      return "decoding was aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "the file is truncated";
    default:
      return "unknown error";
  }
}

// Reads only the header through WebPGetFeatures. The size check rejects zero or negative sides, so
// the uint32_t casts made by callers only ever see positive values.
Result<WebPBitstreamFeatures> features(std::span<const uint8_t> file) {
  WebPBitstreamFeatures f{};
  VP8StatusCode s = WebPGetFeatures(file.data(), file.size(), &f);
  if (s != VP8_STATUS_OK) return fail(std::string("WebP header is invalid: ") + vp8_status_text(s));
  if (f.width <= 0 || f.height <= 0) return fail("WebP header holds no image size");
  return f;
}

// Gives the image size without decoding any pixels, failing the same way as a damaged header.
Result<Size> size_webp(std::span<const uint8_t> file) {
  auto f = features(file);
  if (!f) return fail(f.error());
  return Size{uint32_t(f->width), uint32_t(f->height)};
}

// Lets unique_ptr delete the animation decoder on every return path.
struct AnimFree {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

// Decodes only the first frame of an animation. The decoder composites frames onto a canvas, and
// the returned RGBA image is a copy of that canvas after the first frame. The budget is claimed
// from the demuxer's canvas size before WebPAnimDecoderNew allocates anything.
Result<Image> decode_first_frame(std::span<const uint8_t> file, uint64_t budget) {
  WebPData data{file.data(), file.size()};
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) return fail("WebP decoder could not be created");
  opts.color_mode = MODE_RGBA;
  // Keeps decoding on the calling thread, where this thread's claim accounts for it.
  opts.use_threads = 0;
  // The demuxer validates the container before the canvas is allocated; check its size first.
  DecodeClaim claim;
  {
    // The demuxer lives only inside this block: it is used just to read the canvas size and is
    // freed before the animation decoder makes its own.
    std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)> demux(WebPDemux(&data),
                                                                   &WebPDemuxDelete);
    if (!demux) return fail("WebP animation is damaged");
    uint32_t w = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    uint32_t h = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    // The animation decoder keeps two canvases of its own (the frame shown and the one before
    // it) besides the frame's decoding buffers, at most those of a lossless still below.
    auto ok = claim_budget(w, h, ColorType::Rgba8, budget, uint64_t(w) * h * 13);
    if (!ok) return fail(ok.error());
    // Moving the claim out of the block keeps the bytes claimed until the function returns.
    claim = std::move(*ok);
  }
  std::unique_ptr<WebPAnimDecoder, AnimFree> dec(WebPAnimDecoderNew(&data, &opts));
  if (!dec) return fail("WebP animation is damaged");
  WebPAnimInfo info{};
  if (!WebPAnimDecoderGetInfo(dec.get(), &info) || info.canvas_width == 0 ||
      info.canvas_height == 0)
    return fail("WebP animation is damaged");
  uint8_t* frame = nullptr;
  int timestamp = 0;
  // frame points into the decoder's own canvas, so it is copied into the image before dec is
  // destroyed at return.
  if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp) || !frame)
    return fail("WebP animation frame is damaged");
  Image image(info.canvas_width, info.canvas_height, ColorType::Rgba8);
  std::memcpy(image.data(), frame, image.size_bytes());
  return image;
}

// Decodes a still image straight into the buffer of a new Image: RGBA when the header reports
// alpha, otherwise RGB. Animations go to decode_first_frame.
Result<Image> decode_webp_impl(std::span<const uint8_t> file, uint64_t budget) {
  auto f = features(file);
  if (!f) return fail(f.error());
  if (f->has_animation) return decode_first_frame(file, budget);
  ColorType type = f->has_alpha ? ColorType::Rgba8 : ColorType::Rgb8;
  // Lossless data is decoded into a whole picture of 32-bit ARGB pixels before it is handed out;
  // an alpha plane takes a byte a pixel, and up to that picture again when it is coded lossless.
  const uint64_t pixels = uint64_t(f->width) * uint64_t(f->height);
  // libwebp's features give format 2 for lossless data, which is charged 4 bytes a pixel. Lossy
  // data with alpha is charged 5, and lossy data without alpha, decoded in place, is charged 0.
  // For example, 1000 x 1000 lossy with alpha claims 5000000 working bytes beside 4000000 pixel
  // bytes.
  const uint64_t working = f->format == 2 ? 4 * pixels : f->has_alpha ? 5 * pixels : 0;
  auto claim = claim_budget(uint32_t(f->width), uint32_t(f->height), type, budget, working);
  if (!claim) return fail(claim.error());
  Image image(uint32_t(f->width), uint32_t(f->height), type);
  // Passing the image's own row size lets libwebp write rows at the Image's layout.
  int stride = int(image.row_bytes());
  uint8_t* ok =
      f->has_alpha
          ? WebPDecodeRGBAInto(file.data(), file.size(), image.data(), image.size_bytes(), stride)
          : WebPDecodeRGBInto(file.data(), file.size(), image.data(), image.size_bytes(), stride);
  // The Into functions return null on failure; the partly written image is then dropped.
  if (!ok) return fail("WebP decoding failed: the data is damaged");
  return image;
}

// Turns std::bad_alloc, such as from allocating the Image, into a failed Result rather than an
// exception.
Result<Image> decode_webp(std::span<const uint8_t> file, uint64_t budget) {
  try {
    return decode_webp_impl(file, budget);
  } catch (const std::bad_alloc&) {
    return fail("WebP decoding ran out of memory");
  }
}

// Encoder error codes to message text; the two out-of-memory codes share one message, and any
// other code gets the generic text.
const char* encode_error_text(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "the image is too large or empty";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
      return "the result would be larger than 4 GiB";
    default:
      return "the encoder failed";
  }
}

// The colour type is ignored, because encode_webp_impl converts any type to 8-bit RGB or RGBA.
Result<void> check_webp(uint32_t width, uint32_t height, ColorType) {
  if (width == 0 || height == 0) return fail("WebP cannot hold an image of zero width or height");
  if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
    return fail("WebP cannot hold an image wider or higher than 16383 pixels");
  return {};
}

// Checks the size, converts to 8-bit RGB or RGBA if needed, imports the pixels into an ARGB
// picture, encodes it losslessly into a memory writer and copies the result out.
Result<Bytes> encode_webp_impl(const Image& source) {
  if (auto ok = check_webp(source.width(), source.height(), source.type()); !ok)
    return fail(ok.error());
  // WebP holds 8-bit RGB and RGBA only: grey becomes colour, deeper samples 8 bits.
  ColorType target = has_alpha(source.type()) ? ColorType::Rgba8 : ColorType::Rgb8;
  Image converted;
  // image points at the source when no conversion is needed, so only a differing type is copied;
  // converted must outlive image.
  const Image* image = &source;
  if (source.type() != target) {
    auto c = convert(source, target);
    if (!c) return fail(c.error());
    converted = std::move(*c);
    image = &converted;
  }

  WebPConfig config;
  if (!WebPConfigInit(&config)) return fail("WebP encoder could not be created");
  config.lossless = 1;
  // exact keeps the RGB values under fully transparent pixels, which libwebp could otherwise
  // change.
  config.exact = 1;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return fail("WebP encoder could not be created");
  pic.use_argb = 1;
  pic.width = int(image->width());
  pic.height = int(image->height());
  // pic itself is on the stack; WebPPictureFree releases only the buffers that the import
  // allocates, on every return path.
  std::unique_ptr<WebPPicture, decltype(&WebPPictureFree)> owned_pic(&pic, &WebPPictureFree);
  int stride = int(image->row_bytes());
  int imported = target == ColorType::Rgba8 ? WebPPictureImportRGBA(&pic, image->data(), stride)
                                            : WebPPictureImportRGB(&pic, image->data(), stride);
  if (!imported) return fail("WebP encoding failed: out of memory");
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  // The writer's buffer is cleared on return, after the bytes have been copied into the result.
  std::unique_ptr<WebPMemoryWriter, decltype(&WebPMemoryWriterClear)> owned_writer(
      &writer, &WebPMemoryWriterClear);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  // WebPEncode records the reason for its failure in pic.error_code.
  if (!WebPEncode(&config, &pic))
    return fail(std::string("WebP encoding failed: ") + encode_error_text(pic.error_code));
  // The output is copied into Bytes because the writer's buffer is freed when owned_writer goes
  // out of scope.
  return Bytes(writer.mem, writer.mem + writer.size);
}

// Like decode_webp, reports std::bad_alloc as a failed Result.
Result<Bytes> encode_webp(const Image& image) {
  try {
    return encode_webp_impl(image);
  } catch (const std::bad_alloc&) {
    return fail("WebP encoding ran out of memory");
  }
}

}  // namespace
// Exposes the WebP functions above through a single Codec object.
const Codec webp_codec{"WebP", size_webp, decode_webp, encode_webp, check_webp};
}  // namespace tessera::imaging
