/*
 * Maps each image format to its codec object, returning a reference to that shared codec rather
 * than a new one.
 */
#include "imaging/codecs/codec.h"

namespace tessera::imaging {

const Codec& codec_for(Format format) {
  switch (format) {
    case Format::Png: return png_codec;
    case Format::Jpeg: return jpeg_codec;
    case Format::Gif: return gif_codec;
    case Format::WebP: return webp_codec;
    case Format::Tiff: return tiff_codec;
    case Format::Bmp: return bmp_codec;
    case Format::Ico: return ico_codec;
    case Format::Tga: return tga_codec;
    case Format::Dds: return dds_codec;
    case Format::Hdr: return hdr_codec;
    case Format::Exr: return exr_codec;
    case Format::Pnm: return pnm_codec;
    case Format::Farbfeld: return farbfeld_codec;
    case Format::Avif: return avif_codec;
    case Format::Qoi: return qoi_codec;
  }
  // Reached for a value that no case names; such a format gets the PNG codec.
  return png_codec;
}

}  // namespace tessera::imaging
