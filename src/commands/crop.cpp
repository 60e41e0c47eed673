#include "commands/crop.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "commands/image_ops/image_ops.h"
#include "imaging/convert.h"
#include "imaging/io.h"
#include "imaging/resize.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace tessera::commands {

using imaging::ColorType;
using imaging::Image;

namespace {

// The largest crop result, in bytes of pixel data: twice the decoding budget, so that any image
// the program loads can be framed.
constexpr uint64_t kCropResultLimit = uint64_t(1) << 30;

uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
float load32f(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// `n` pixels of type `t` at `src` as 8-bit RGBA at `dst`, the way the image library converts
// them (grey repeated into the colour samples, deeper samples scaled, a missing alpha 255).
void row_to_rgba8(const uint8_t* src, ColorType t, size_t n, uint8_t* dst) {
  switch (t) {
    case ColorType::L8:
      for (size_t i = 0; i < n; ++i, dst += 4) dst[0] = dst[1] = dst[2] = src[i], dst[3] = 255;
      break;
    case ColorType::La8:
      for (size_t i = 0; i < n; ++i, dst += 4, src += 2)
        dst[0] = dst[1] = dst[2] = src[0], dst[3] = src[1];
      break;
    case ColorType::Rgb8:
      for (size_t i = 0; i < n; ++i, dst += 4, src += 3)
        dst[0] = src[0], dst[1] = src[1], dst[2] = src[2], dst[3] = 255;
      break;
    case ColorType::Rgba8:
      std::memcpy(dst, src, n * 4);
      break;
    case ColorType::L16:
      for (size_t i = 0; i < n; ++i, dst += 4, src += 2)
        dst[0] = dst[1] = dst[2] = imaging::sample_to_8(load16(src)), dst[3] = 255;
      break;
    case ColorType::La16:
      for (size_t i = 0; i < n; ++i, dst += 4, src += 4) {
        dst[0] = dst[1] = dst[2] = imaging::sample_to_8(load16(src));
        dst[3] = imaging::sample_to_8(load16(src + 2));
      }
      break;
    case ColorType::Rgb16:
      for (size_t i = 0; i < n; ++i, dst += 4, src += 6) {
        for (int c = 0; c < 3; ++c) dst[c] = imaging::sample_to_8(load16(src + 2 * c));
        dst[3] = 255;
      }
      break;
    case ColorType::Rgba16:
      for (size_t i = 0; i < n; ++i, dst += 4, src += 8)
        for (int c = 0; c < 4; ++c) dst[c] = imaging::sample_to_8(load16(src + 2 * c));
      break;
    case ColorType::Rgb32F:
      for (size_t i = 0; i < n; ++i, dst += 4, src += 12) {
        for (int c = 0; c < 3; ++c) dst[c] = imaging::sample_to_8(load32f(src + 4 * c));
        dst[3] = 255;
      }
      break;
    case ColorType::Rgba32F:
      for (size_t i = 0; i < n; ++i, dst += 4, src += 16)
        for (int c = 0; c < 4; ++c) dst[c] = imaging::sample_to_8(load32f(src + 4 * c));
      break;
  }
}

// The result of cropping a W x H image to a rectangle: its sides and colour type, or the
// crop's refusal. `whole` when the rectangle is the image itself.
struct CropShape {
  uint32_t w = 0, h = 0;
  bool inside = false, whole = false;
  ColorType type = ColorType::Rgba8;
};

Result<CropShape> crop_shape(const Image& image, int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  const int64_t W = image.width(), H = image.height();
  // Sides in 128-bit arithmetic: the corners may lie anywhere in the signed 64-bit range.
  const __int128 wide_w = std::max<__int128>(0, __int128(x2) - x1);
  const __int128 wide_h = std::max<__int128>(0, __int128(y2) - y1);
  if (wide_w > UINT32_MAX || wide_h > UINT32_MAX)
    return fail("The crop rectangle is too large: its sides exceed 4294967295 pixels");
  CropShape shape;
  shape.w = uint32_t(wide_w), shape.h = uint32_t(wide_h);
  shape.inside = x1 >= 0 && y1 >= 0 && x2 <= W && y2 <= H;
  shape.whole = shape.inside && x1 == 0 && y1 == 0 && shape.w == W && shape.h == H;
  if (shape.whole) return shape;
  shape.type = shape.inside ? image.type() : ColorType::Rgba8;
  const uint64_t bpp = uint64_t(imaging::bytes_per_pixel(shape.type));
  if (uint64_t(shape.w) * shape.h > kCropResultLimit / bpp)
    return fail("The crop result of " + std::to_string(shape.w) + " x " + std::to_string(shape.h) +
                " pixels is too large");
  return shape;
}

}  // namespace

Result<Image> crop_image(Image image, int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  const int64_t W = image.width(), H = image.height();
  auto shape = crop_shape(image, x1, y1, x2, y2);
  if (!shape) return fail(shape.error());
  if (shape->whole) return image;
  const uint32_t w = shape->w, h = shape->h;
  const bool inside = shape->inside;
  const ColorType type = shape->type;
  const uint64_t bpp = uint64_t(imaging::bytes_per_pixel(type));
  Image out;
  try {
    out = Image(w, h, type);
  } catch (const std::bad_alloc&) {
    return fail("Not enough memory for the crop result of " + std::to_string(w) + " x " +
                std::to_string(h) + " pixels");
  }
  if (out.empty()) return out;

  if (inside) {
    const size_t offset = size_t(x1) * bpp;
    for (uint32_t r = 0; r < h; ++r)
      std::memcpy(out.row(r), image.row(uint32_t(y1) + r) + offset, out.row_bytes());
    return out;
  }

  // The columns of the result that the image covers, as offsets into the result row.
  const int64_t ix0 = std::clamp<int64_t>(x1, 0, W), ix1 = std::clamp<int64_t>(x2, 0, W);
  const bool columns_overlap = ix0 < ix1;
  const size_t lead = columns_overlap ? size_t(ix0 - x1) : 0;  // transparent pixels on the left
  const size_t span = columns_overlap ? size_t(ix1 - ix0) : 0;
  const size_t src_bpp = size_t(imaging::bytes_per_pixel(image.type()));
  for (uint32_t r = 0; r < h; ++r) {
    uint8_t* dst = out.row(r);
    const int64_t sy = y1 + int64_t(r);
    if (!columns_overlap || sy < 0 || sy >= H) {
      std::memset(dst, 0, out.row_bytes());
      continue;
    }
    std::memset(dst, 0, lead * 4);
    row_to_rgba8(image.row(uint32_t(sy)) + size_t(ix0) * src_bpp, image.type(), span,
                 dst + lead * 4);
    std::memset(dst + (lead + span) * 4, 0, out.row_bytes() - (lead + span) * 4);
  }
  return out;
}

namespace {

Result<imaging::ImagePart> load_part(std::string_view path, int64_t x1, int64_t y1, int64_t x2,
                                     int64_t y2) {
  auto file = platform::ReadableFile::open(path);
  if (!file) return fail(file.error());
  auto contents = FileContents::read(*file);
  if (!contents) return fail(contents.error());
  return imaging::decode_image_part(contents->bytes(), platform::extension(path), x1, y1, x2, y2);
}

}  // namespace

Result<Image> load_cropped(std::string_view path, int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  auto part = load_part(path, x1, y1, x2, y2);
  if (!part) return fail(part.error());
  // A part that does not start at the image's origin lies inside the rectangle (x1 and y1 are
  // at most its origin), so these differences cannot overflow.
  const int64_t px = part->x, py = part->y;
  return crop_image(std::move(part->image), x1 - px, y1 - py, x2 - px, y2 - py);
}

bool crop_one(const CropTask& task, FreeOutputNames* names) {
  try {
    // The task's peak, claimed with its decode: the decoded part and the crop beside it (RGBA
    // where the rectangle reaches outside), then the crop and the encoder's memory.
    imaging::DecodeScope scope([&task](uint32_t w, uint32_t h, ColorType type) {
      const uint64_t cw = uint64_t(std::abs(task.x2 - task.x1));
      const uint64_t ch = uint64_t(std::abs(task.y2 - task.y1));
      if (cw > UINT32_MAX || ch > UINT32_MAX) return image_bytes(w, h, type);  // refused
      const ColorType out = imaging::bytes_per_pixel(type) < 4 ? ColorType::Rgba8 : type;
      const uint64_t crop = image_bytes(cw, ch, out);
      const std::string kind = save_image_kind(task.src_path, task.save_path);
      return std::max(image_bytes(w, h, type) + crop,
                      crop + encoder_bytes(kind, uint32_t(cw), uint32_t(ch), out));
    });
    auto cropped = load_cropped(task.src_path, task.x1, task.y1, task.x2, task.y2);
    if (!cropped) return false;
    return save_image(*cropped, task.src_path, task.save_path, names).has_value();
  } catch (...) {
    return false;
  }
}

namespace {

// fit_preview(crop_image(image, ...)) without the crop result in memory: the fit's resize reads
// the result's rows as they would be, straight from the image (or zeros, or the image's row
// turned into RGBA between transparent ends), on the worker pool.
Result<Image> crop_and_fit(Image image, int64_t x1, int64_t y1, int64_t x2, int64_t y2,
                           uint32_t max_w, uint32_t max_h) {
  auto shape = crop_shape(image, x1, y1, x2, y2);
  if (!shape) return fail(shape.error());
  const Fit fit = fit_scale(shape->w, shape->h, max_w, max_h);
  auto plain = [&]() -> Result<Image> {
    auto cropped = crop_image(std::move(image), x1, y1, x2, y2);
    if (!cropped) return fail(cropped.error());
    return fit_preview(std::move(*cropped), max_w, max_h);
  };
  // A result that fits is shown as it is, and an empty one as a strip of zeros: no resize.
  if (!(fit.scale < 1) || shape->w == 0 || shape->h == 0) return plain();

  const int64_t W = image.width(), H = image.height();
  const ColorType src_type = image.type();
  const size_t src_bpp = size_t(imaging::bytes_per_pixel(src_type));
  imaging::RowSource rows{shape->w, shape->h, shape->whole ? src_type : shape->type, {}};
  // Columns of the result that the image covers (when it reaches outside).
  const int64_t ix0 = std::clamp<int64_t>(x1, 0, W), ix1 = std::clamp<int64_t>(x2, 0, W);
  const size_t lead = ix0 < ix1 ? size_t(ix0 - x1) : 0;
  const size_t span = ix0 < ix1 ? size_t(ix1 - ix0) : 0;
  if (shape->inside) {
    rows.row = [&image, x1, y1, src_bpp](uint32_t r, uint8_t*) {
      return image.row(uint32_t(y1) + r) + size_t(x1) * src_bpp;
    };
  } else {
    const size_t row_bytes = rows.row_bytes();
    rows.row = [&, row_bytes](uint32_t r, uint8_t* scratch) -> const uint8_t* {
      const int64_t sy = y1 + int64_t(r);
      if (span == 0 || sy < 0 || sy >= H) return nullptr;  // transparent throughout
      std::memset(scratch, 0, lead * 4);
      row_to_rgba8(image.row(uint32_t(sy)) + size_t(ix0) * src_bpp, src_type, span,
                   scratch + lead * 4);
      std::memset(scratch + (lead + span) * 4, 0, row_bytes - (lead + span) * 4);
      return scratch;
    };
  }
  auto fitted = imaging::resize_rows(rows, fit.width, fit.height, imaging::Filter::Triangle,
                                     imaging::Threads::Pool);
  // Only a failed allocation stops the resize; the preview then shows the unshrunk crop.
  if (!fitted) return plain();
  return std::move(*fitted);
}

}  // namespace

Result<std::string> get_crop_preview(const std::string& path, int64_t x1, int64_t y1, int64_t x2,
                                     int64_t y2, uint32_t max_w, uint32_t max_h) {
  auto part = load_part(path, x1, y1, x2, y2);
  if (!part) return fail(part.error());
  const int64_t px = part->x, py = part->y;
  auto fitted =
      crop_and_fit(std::move(part->image), x1 - px, y1 - py, x2 - px, y2 - py, max_w, max_h);
  if (!fitted) return fail(fitted.error());
  return encode_png_data_url(*fitted);
}

}  // namespace tessera::commands
