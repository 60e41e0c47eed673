// JPEG through TurboJPEG: grey files stay grey, colour files give RGB; CMYK and YCCK files are
// converted to RGB here, since TurboJPEG hands their ink values back as stored.
#include <turbojpeg.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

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

Result<Image> decode_jpeg_impl(std::span<const uint8_t> file, uint64_t budget) {
  Handle h(tjInitDecompress());
  if (!h) return fail("JPEG decoder could not be created");
  auto hd = read_header(h.get(), file);
  if (!hd) return fail(hd.error());

  bool grey = hd->colorspace == TJCS_GRAY;
  bool cmyk = hd->colorspace == TJCS_CMYK || hd->colorspace == TJCS_YCCK;
  ColorType type = grey ? ColorType::L8 : ColorType::Rgb8;
  if (auto ok = check_budget(hd->width, hd->height, type, budget); !ok) return fail(ok.error());

  Image image(uint32_t(hd->width), uint32_t(hd->height), type);
  const int flags = TJFLAG_LIMITSCANS;  // a crafted progressive file cannot make it spin
  auto decode_into = [&](uint8_t* out, int pixel_format) -> Result<void> {
    int pitch = hd->width * tjPixelSize[pixel_format];
    if (tjDecompress2(h.get(), file.data(), (unsigned long)file.size(), out, hd->width, pitch,
                      hd->height, pixel_format, flags) != 0 &&
        tjGetErrorCode(h.get()) != TJERR_WARNING)  // damaged but readable data still decodes
      return fail(tj_error("decoding failed", h.get()));
    return {};
  };

  if (!cmyk) {
    if (auto ok = decode_into(image.data(), grey ? TJPF_GRAY : TJPF_RGB); !ok)
      return fail(ok.error());
    return image;
  }

  Image ink(uint32_t(hd->width), uint32_t(hd->height), ColorType::Rgba8);
  if (auto ok = decode_into(ink.data(), TJPF_CMYK); !ok) return fail(ok.error());
  bool inverted = has_adobe_marker(file);
  size_t n = size_t(hd->width) * size_t(hd->height);
  const uint8_t* s = ink.data();
  uint8_t* d = image.data();
  for (size_t i = 0; i < n; ++i, s += 4, d += 3) {
    unsigned c = s[0], m = s[1], y = s[2], k = s[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    d[0] = uint8_t((c * k + 127) / 255);
    d[1] = uint8_t((m * k + 127) / 255);
    d[2] = uint8_t((y * k + 127) / 255);
  }
  return image;
}

Result<Image> decode_jpeg(std::span<const uint8_t> file, uint64_t budget) {
  try {
    return decode_jpeg_impl(file, budget);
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
    unsigned char* out = nullptr;
    unsigned long len = 0;
    int rc = tjCompress2(h.get(), image.data(), int(image.width()), int(image.row_bytes()),
                         int(image.height()), grey ? TJPF_GRAY : TJPF_RGB, &out, &len,
                         grey ? TJSAMP_GRAY : TJSAMP_420, quality, 0);
    std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, &tjFree);
    if (rc != 0) return fail(tj_error("encoding failed", h.get()));
    return Bytes(out, out + len);
  } catch (const std::bad_alloc&) {
    return fail("JPEG encoding ran out of memory");
  }
}

const Codec jpeg_codec{"JPEG", size_jpeg, decode_jpeg, encode_default, check_default};
}  // namespace tessera::imaging
