// AVIF through libavif, written only: the program does not read AVIF files, so both the header
// and the pixel read refuse them with one text.
//
// Writing is lossless: identity matrix (RGB stored as is), full range, 4:4:4, quantizer 0 for
// colour and alpha. 8-bit images stay 8-bit; 16-bit and float images are stored at 12 bits,
// AVIF's deepest; grey is spread to RGB, which the identity matrix needs.
#include <avif/avif.h>

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/pixels.h"

namespace tessera::imaging {
namespace {

constexpr const char* kNoRead = "Reading AVIF images is not supported (AVIF is written only)";

Result<Size> size_avif(std::span<const uint8_t>) {
  return fail(kNoRead);
}
Result<Image> decode_avif(std::span<const uint8_t>, uint64_t) {
  return fail(kNoRead);
}

std::string avif_error(avifResult r, const avifEncoder* enc) {
  std::string text = std::string("AVIF encoding failed: ") + avifResultToString(r);
  if (enc && enc->diag.error[0]) text += std::string(" (") + enc->diag.error + ")";
  return text;
}

// The AV1 encoder that libavif picks here (aom) takes at most 65536 pixels a side; its refusal
// comes only after the conversion to YUV, so it is given here first, in its words.
Result<void> check_avif(uint32_t width, uint32_t height, ColorType) {
  if (width == 0 || height == 0) return fail("Cannot write AVIF: the image has no pixels");
  for (auto [side, name] : {std::pair{width, "g_w"}, std::pair{height, "g_h"}})
    if (side > 65536)
      return fail(std::string("AVIF encoding failed: Encoding of color planes failed "
                              "(aom_codec_enc_init() failed: Invalid parameter: ") +
                  name + " out of range [1..65536])");
  return {};
}

Result<Bytes> encode_avif(const Image& im) {
  if (auto ok = check_avif(im.width(), im.height(), im.type()); !ok) return fail(ok.error());
  try {
    const bool alpha = has_alpha(im.type());
    const bool deep = bytes_per_sample(im.type()) > 1;
    const ColorType target = deep ? (alpha ? ColorType::Rgba16 : ColorType::Rgb16)
                                  : (alpha ? ColorType::Rgba8 : ColorType::Rgb8);
    Image converted;
    const Image* src = &im;
    if (im.type() != target) {
      converted = pixels::widen(im, target);
      src = &converted;
    }
    std::unique_ptr<avifImage, void (*)(avifImage*)> image(
        avifImageCreate(src->width(), src->height(), deep ? 12 : 8, AVIF_PIXEL_FORMAT_YUV444),
        avifImageDestroy);
    if (!image) return fail("AVIF encoding failed: out of memory");
    image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_IDENTITY;
    image->yuvRange = AVIF_RANGE_FULL;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.depth = deep ? 16 : 8;
    rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.pixels = const_cast<uint8_t*>(src->data());  // read only during the conversion
    rgb.rowBytes = uint32_t(src->row_bytes());
    if (avifResult r = avifImageRGBToYUV(image.get(), &rgb); r != AVIF_RESULT_OK)
      return fail(avif_error(r, nullptr));

    std::unique_ptr<avifEncoder, void (*)(avifEncoder*)> encoder(avifEncoderCreate(),
                                                                 avifEncoderDestroy);
    if (!encoder) return fail("AVIF encoding failed: out of memory");
    encoder->minQuantizer = encoder->maxQuantizer = AVIF_QUANTIZER_LOSSLESS;
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
    avifRWData raw = AVIF_DATA_EMPTY;
    if (avifResult r = avifEncoderWrite(encoder.get(), image.get(), &raw); r != AVIF_RESULT_OK)
      return fail(avif_error(r, encoder.get()));
    std::unique_ptr<avifRWData, void (*)(avifRWData*)> owner(&raw, avifRWDataFree);
    return Bytes(raw.data, raw.data + raw.size);
  } catch (const std::bad_alloc&) {
    return fail("Out of memory while encoding an AVIF image");
  }
}

}  // namespace
const Codec avif_codec{"AVIF", size_avif, decode_avif, encode_avif, check_avif};
}  // namespace tessera::imaging
