/*
 * Puts the in-memory entry points in front of the codec table. Each reading call first settles the
 * format with detect_format, trying the content bytes and then the extension, then gets the codec
 * from codec_for and runs its reader. Exceptions a codec throws become failed Results whose text
 * names the codec, with running out of memory reported apart from other errors. decode_image_part
 * decodes the whole image at (0, 0) whenever a partial decode is unavailable or would cover
 * nothing less than the whole.
 */
#include "imaging/io.h"

#include <algorithm>
#include <new>
#include <string>

namespace tessera::imaging {

// A backslash goes before each double quote and backslash, so the extension a"b gives `."a\"b"`.
std::string quoted_extension(std::string_view extension) {
  std::string out = "`.\"";
  for (char c : extension) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\"`";
  return out;
}

namespace {
std::string unrecognised(std::optional<std::string_view> extension) {
  if (!extension) return "The image format could not be determined";
  return "The file extension " + quoted_extension(*extension) +
         " was not recognized as an image format";
}
}  // namespace

Result<Format> detect_format(std::span<const uint8_t> file,
                             std::optional<std::string_view> extension) {
  // At most the first 16 bytes are passed, or the whole file when it is shorter, since first()
  // must not ask for more than the span holds.
  if (auto f = format_from_content(file.first(file.size() < 16 ? file.size() : 16))) return *f;
  if (extension)
    if (auto f = format_from_extension(*extension)) return *f;
  return fail(unrecognised(extension));
}

Result<Size> read_image_size(std::span<const uint8_t> file,
                             std::optional<std::string_view> extension) {
  auto format = detect_format(file, extension);
  if (!format) return fail(format.error());
  try {
    return codec_for(*format).read_size(file);
  } catch (const std::exception& e) {
    return fail(std::string(codec_for(*format).name) + " header could not be read: " + e.what());
  }
}

Result<Image> decode_image(std::span<const uint8_t> file, std::optional<std::string_view> extension,
                           uint64_t budget) {
  auto format = detect_format(file, extension);
  if (!format) return fail(format.error());
  const Codec& codec = codec_for(*format);
  // std::bad_alloc derives from std::exception, so it must be caught first; otherwise the general
  // handler takes it and the out-of-memory text is lost.
  try {
    return codec.decode(file, budget);
  } catch (const std::bad_alloc&) {
    return fail(std::string(codec.name) + " decoding ran out of memory");
  } catch (const std::exception& e) {
    return fail(std::string(codec.name) + " decoding failed: " + e.what());
  }
}

Result<ImagePart> decode_image_part(std::span<const uint8_t> file,
                                    std::optional<std::string_view> extension, int64_t x1,
                                    int64_t y1, int64_t x2, int64_t y2, uint64_t budget) {
  // The fallback runs detection again inside decode_image and puts the whole image at origin (0,
  // 0).
  auto whole = [&]() -> Result<ImagePart> {
    auto image = decode_image(file, extension, budget);
    if (!image) return fail(image.error());
    return ImagePart{std::move(*image), 0, 0};
  };
  auto format = detect_format(file, extension);
  if (!format) return fail(format.error());
  const Codec& codec = codec_for(*format);
  if (!codec.decode_rect) return whole();
  // A header that cannot be read leaves the text to the whole decode.
  auto size = read_image_size(file, extension);
  if (!size) return whole();
  const int64_t W = size->width, H = size->height;
  // Clamping keeps the rectangle inside the image: for a 100 x 80 image and x1 = -10, x2 = 50, y1
  // = 70, y2 = 200, the result is left 0, right 50, top 70, bottom 80, that is a rectangle 50 x 10
  // at (0, 70).
  const int64_t left = std::clamp<int64_t>(x1, 0, W), right = std::clamp<int64_t>(x2, 0, W);
  const int64_t top = std::clamp<int64_t>(y1, 0, H), bottom = std::clamp<int64_t>(y2, 0, H);
  if (left >= right || top >= bottom) return whole();
  if (left == 0 && top == 0 && right == W && bottom == H) return whole();
  // After clamping every value lies in 0..W or 0..H, and those came from 32-bit sides, so the
  // uint32_t casts lose nothing.
  const Rect rect{uint32_t(left), uint32_t(top), uint32_t(right - left), uint32_t(bottom - top)};
  try {
    auto image = codec.decode_rect(file, rect, budget);
    // A failure that decode_rect reports itself passes through with its own text, without the
    // codec-name prefix.
    if (!image) return fail(image.error());
    return ImagePart{std::move(*image), rect.x, rect.y};
  } catch (const std::bad_alloc&) {
    return fail(std::string(codec.name) + " decoding ran out of memory");
  } catch (const std::exception& e) {
    return fail(std::string(codec.name) + " decoding failed: " + e.what());
  }
}

// Only the extension counts here, as there is no content to look at before writing.
Result<Format> writable_format(std::optional<std::string_view> extension) {
  if (!extension) return fail("The image format could not be determined");
  auto format = format_from_extension(*extension);
  if (!format) return fail(unrecognised(extension));
  if (!codec_for(*format).encode)
    return fail(std::string(codec_for(*format).name) + " images can be read but not written");
  return *format;
}

Result<Bytes> encode_image(const Image& image, Format format) {
  const Codec& codec = codec_for(format);
  if (!codec.encode) return fail(std::string(codec.name) + " images can be read but not written");
  try {
    return codec.encode(image);
  } catch (const std::bad_alloc&) {
    return fail(std::string(codec.name) + " encoding ran out of memory");
  } catch (const std::exception& e) {
    return fail(std::string(codec.name) + " encoding failed: " + e.what());
  }
}

Result<void> check_encodable(Format format, uint32_t width, uint32_t height, ColorType type) {
  const Codec& codec = codec_for(format);
  if (!codec.encode) return fail(std::string(codec.name) + " images can be read but not written");
  // A codec with no check accepts every size and type at this point; encode_image may still refuse
  // them later.
  if (!codec.check_encodable) return {};
  return codec.check_encodable(width, height, type);
}

Result<Bytes> encode_for_extension(const Image& image, std::optional<std::string_view> extension) {
  auto format = writable_format(extension);
  if (!format) return fail(format.error());
  return encode_image(image, *format);
}

Result<Bytes> encode_png(const Image& image) {
  return encode_image(image, Format::Png);
}

}  // namespace tessera::imaging
