#include "commands/watermark.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "commands/image_ops/image_ops.h"
#include "commands/records.h"
#include "imaging/convert.h"
#include "imaging/formats.h"
#include "imaging/resize.h"
#include "platform/path.h"

namespace tessera::commands {

using imaging::ColorType;
using imaging::Image;

namespace {

constexpr float kPi = 3.14159265358979323846f;  // the nearest 32-bit value, 3.1415927
constexpr uint32_t kMaxSide = 16384;
constexpr float kMinDet = 1e-6f;

// Half away from zero, then into 0 ... 255 (a NaN gives 0). The same as clamping std::round(v)
// for every float (checked over all 2^32 of them), without the library call per sample: the
// fraction v - trunc(v) is exact for these values.
inline uint8_t round_channel(float v) {
  if (!(v >= 0.5f)) return 0;
  if (v >= 254.5f) return 255;
  const int i = static_cast<int>(v);
  return static_cast<uint8_t>(i + (v - static_cast<float>(i) >= 0.5f));
}

// Toward zero, into 0 ... 255.
inline uint8_t truncate_channel(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v);
}

// Float to unsigned 32-bit with saturation (NaN gives 0).
inline uint32_t saturate_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// Float to signed 32-bit with saturation (NaN gives 0).
inline int32_t saturate_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (v < -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

inline int32_t saturating_add(int32_t a, int32_t b) {
  int64_t s = int64_t(a) + b;
  return static_cast<int32_t>(std::clamp<int64_t>(s, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

TransformedImage unchanged(const Image& image) {
  return {image.clone(), static_cast<int32_t>(image.width() / 2),
          static_cast<int32_t>(image.height() / 2)};
}

// transform_watermark, its rows shared out over the worker pool when `threads` says so (each
// pixel depends on its own coordinates alone, so the result is the same).
TransformedImage transform_rows(const Image& image, float rotate_z, float rotate_x, float rotate_y,
                                float perspective, imaging::Threads threads) {
  if (rotate_z == 0.0f && rotate_x == 0.0f && rotate_y == 0.0f) return unchanged(image);

  const float a = rotate_z * kPi / 180.0f;
  const float b = rotate_x * kPi / 180.0f;
  const float c = rotate_y * kPi / 180.0f;
  const float cA = std::cos(a), sA = std::sin(a);
  const float cB = std::cos(b), sB = std::sin(b);
  const float cC = std::cos(c), sC = std::sin(c);
  const float c1x = cA * cC, c1y = sA * cC, c1z = -sC;
  const float c2x = cA * sB * sC - sA * cB, c2y = sA * sB * sC + cA * cB, c2z = cC * sB;

  const uint32_t W = image.width(), H = image.height();
  const float hw = static_cast<float>(W) * 0.5f, hh = static_cast<float>(H) * 0.5f;
  // std::clamp hands a NaN back unchanged; so does the rest of the arithmetic.
  const float D = std::clamp(perspective, 1.0f, 20.0f) * std::fmax(hw, hh);

  float min_x = std::numeric_limits<float>::infinity(), max_x = -min_x;
  float min_y = min_x, max_y = max_x;
  const float corners[4][2] = {{-hw, -hh}, {hw, -hh}, {-hw, hh}, {hw, hh}};
  for (const auto& p : corners) {
    const float X = p[0] * c1x + p[1] * c2x;
    const float Y = p[0] * c1y + p[1] * c2y;
    const float Z = p[0] * c1z + p[1] * c2z;
    const float s = D / std::fmax(Z + D, 1.0f);
    const float qx = s * X, qy = s * Y;
    // fmin/fmax pass over a NaN coordinate.
    min_x = std::fmin(min_x, qx);
    max_x = std::fmax(max_x, qx);
    min_y = std::fmin(min_y, qy);
    max_y = std::fmax(max_y, qy);
  }
  if (!std::isfinite(min_x) || !std::isfinite(max_x) || !std::isfinite(min_y) ||
      !std::isfinite(max_y) || max_x <= min_x || max_y <= min_y)
    return unchanged(image);

  auto side = [](float extent) {
    uint32_t s = saturate_u32(std::ceil(extent));
    s = s > std::numeric_limits<uint32_t>::max() - 4 ? std::numeric_limits<uint32_t>::max() : s + 4;
    return std::min(s, kMaxSide);
  };
  const uint32_t RW = side(max_x - min_x), RH = side(max_y - min_y);
  const int32_t cx = saturating_add(saturate_i32(std::round(-min_x)), 2);
  const int32_t cy = saturating_add(saturate_i32(std::round(-min_y)), 2);

  TransformedImage out{Image(RW, RH, ColorType::Rgba8), cx, cy};

  // Column terms, once per column: px, a11, a12.
  std::vector<float> col_px(RW), col_a11(RW), col_a12(RW);
  for (uint32_t j = 0; j < RW; ++j) {
    const float px = static_cast<float>(int64_t(j) - cx);
    col_px[j] = px;
    col_a11[j] = D * c1x - px * c1z;
    col_a12[j] = D * c2x - px * c2z;
  }

  const uint8_t* src = image.data();
  const size_t stride = image.row_bytes();
  const float fW = static_cast<float>(W), fH = static_cast<float>(H);
  auto rows = [&](uint32_t i_begin, uint32_t i_end) {
    for (uint32_t i = i_begin; i < i_end; ++i) {
      // Row terms, once per row.
      const float py = static_cast<float>(int64_t(i) - cy);
      const float a21 = D * c1y - py * c1z;
      const float a22 = D * c2y - py * c2z;
      uint8_t* dst = out.image.row(i);
      for (uint32_t j = 0; j < RW; ++j, dst += 4) {
        const float px = col_px[j], a11 = col_a11[j], a12 = col_a12[j];
        const float det = a22 * a11 - a21 * a12;
        if (!std::isfinite(det) || std::fabs(det) < kMinDet) {
          std::memset(dst, 0, 4);
          continue;
        }
        const float x = (px * D * a22 - a12 * py * D) / det;
        const float y = (a11 * D * py - px * a21 * D) / det;
        const float sx = x + hw, sy = y + hh;
        if (!(std::isfinite(sx) && std::isfinite(sy) && sx >= 0.0f && sx < fW && sy >= 0.0f &&
              sy < fH)) {
          std::memset(dst, 0, 4);
          continue;
        }
        const float flx = std::floor(sx), fly = std::floor(sy);
        const uint32_t x0 = static_cast<uint32_t>(flx), y0 = static_cast<uint32_t>(fly);
        const uint32_t x1 = std::min(x0 + 1, W - 1), y1 = std::min(y0 + 1, H - 1);
        const float fx = sx - flx, fy = sy - fly;
        const float gx = 1.0f - fx, gy = 1.0f - fy;
        const uint8_t* p00 = src + y0 * stride + size_t(x0) * 4;
        const uint8_t* p10 = src + y0 * stride + size_t(x1) * 4;
        const uint8_t* p01 = src + y1 * stride + size_t(x0) * 4;
        const uint8_t* p11 = src + y1 * stride + size_t(x1) * 4;
        for (int k = 0; k < 4; ++k) {
          const float v = float(p10[k]) * fx * gy + float(p00[k]) * gx * gy +
                          float(p01[k]) * gx * fy + float(p11[k]) * fx * fy;
          dst[k] = round_channel(v);
        }
      }
    }
  };
  constexpr uint64_t kParallelFrom = uint64_t(1) << 18;  // result pixels
  if (threads == imaging::Threads::Pool && uint64_t(RW) * RH >= kParallelFrom) {
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, RH, 16),
                      [&](const tbb::blocked_range<uint32_t>& r) { rows(r.begin(), r.end()); });
  } else {
    rows(0, RH);
  }
  return out;
}

}  // namespace

TransformedImage transform_watermark(const Image& image, float rotate_z, float rotate_x,
                                     float rotate_y, float perspective) {
  return transform_rows(image, rotate_z, rotate_x, rotate_y, perspective, imaging::Threads::One);
}

void apply_opacity(Image& rgba, float opacity) {
  const float v = std::clamp(opacity, 0.0f, 1.0f);
  uint8_t* p = rgba.data();
  const size_t n = size_t(rgba.width()) * rgba.height();
  for (size_t k = 0; k < n; ++k) p[k * 4 + 3] = round_channel(float(p[k * 4 + 3]) * v);
}

void overlay_straight(Image& base, const Image& top, int64_t left, int64_t top_y) {
  const int bch = base.type() == ColorType::Rgba8 ? 4 : 3;
  const int64_t bw = base.width(), bh = base.height();
  const int64_t x_begin = std::max<int64_t>(left, 0);
  const int64_t x_end = std::min<int64_t>(left + int64_t(top.width()), bw);
  const int64_t y_begin = std::max<int64_t>(top_y, 0);
  const int64_t y_end = std::min<int64_t>(top_y + int64_t(top.height()), bh);
  if (x_begin >= x_end || y_begin >= y_end) return;
  for (int64_t by = y_begin; by < y_end; ++by) {
    const uint8_t* w = top.row(uint32_t(by - top_y)) + (x_begin - left) * 4;
    uint8_t* b = base.row(uint32_t(by)) + x_begin * bch;
    for (int64_t bx = x_begin; bx < x_end; ++bx, w += 4, b += bch) {
      const uint8_t aw8 = w[3];
      if (aw8 == 0) continue;
      if (aw8 == 255) {
        b[0] = w[0], b[1] = w[1], b[2] = w[2];
        if (bch == 4) b[3] = 255;
        continue;
      }
      const float aw = float(aw8) / 255.0f;
      const float ab = bch == 4 ? float(b[3]) / 255.0f : 1.0f;
      const float rest = 1.0f - aw;
      // aw + ab - aw ab, evaluated so that an opaque base stays exactly opaque (the other order
      // gives 0.99999994 for some aw, which truncates to 254).
      const float alpha = aw + ab * rest;
      for (int k = 0; k < 3; ++k) {
        const float cw = float(w[k]) / 255.0f, cb = float(b[k]) / 255.0f;
        b[k] = truncate_channel((cw * aw + cb * ab * rest) / alpha * 255.0f);
      }
      if (bch == 4) b[3] = truncate_channel(alpha * 255.0f);
    }
  }
}

namespace {

// The resized watermark and its RGBA form may take this many bytes each; beyond it the merge
// fails instead of asking for the memory.
constexpr uint64_t kMaxWatermarkBytes = uint64_t(1) << 31;

void flip_horizontal(Image& rgba) {
  const uint32_t w = rgba.width();
  for (uint32_t y = 0; y < rgba.height(); ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(rgba.row(y));
    std::reverse(row, row + w);
  }
}

bool all_zero(float rz, float rx, float ry) {
  return rz == 0.0f && rx == 0.0f && ry == 0.0f;
}

// Steps 3 to 9 of a merge onto `base`, which is 8-bit RGBA, or 8-bit RGB standing for an opaque
// base whose alpha is dropped on saving anyway.
Result<void> merge_onto(Image& base, const Image& watermark, const MergeParams& p,
                        imaging::Threads threads) {
  if (p.wm_w == 0 || p.wm_h == 0) return {};  // an empty watermark leaves the base as it is
  const uint64_t pixels = uint64_t(p.wm_w) * p.wm_h;
  const uint64_t bpp = std::max<uint64_t>(imaging::bytes_per_pixel(watermark.type()), 4);
  if (pixels * bpp > kMaxWatermarkBytes)
    return fail("The watermark size " + std::to_string(p.wm_w) + " x " + std::to_string(p.wm_h) +
                " is too large");

  auto resized = imaging::resize(watermark, p.wm_w, p.wm_h, imaging::Filter::Lanczos3);
  if (!resized) return fail(resized.error());
  Image mark;
  if (resized->type() == ColorType::Rgba8) {
    mark = std::move(*resized);
  } else {
    auto rgba = imaging::to_rgba8(*resized);
    if (!rgba) return fail(rgba.error());
    mark = std::move(*rgba);
  }
  if (p.mirror) flip_horizontal(mark);

  TransformedImage t;
  if (all_zero(p.rotate_z, p.rotate_x, p.rotate_y)) {
    // The transform would hand back an exact copy with this centre; the mark itself serves.
    t.centre_x = static_cast<int32_t>(mark.width() / 2);
    t.centre_y = static_cast<int32_t>(mark.height() / 2);
    t.image = std::move(mark);
  } else {
    t = transform_rows(mark, p.rotate_z, p.rotate_x, p.rotate_y, p.perspective, threads);
  }
  apply_opacity(t.image, p.opacity);

  const int64_t left = int64_t(p.wm_w / 2) + p.x - t.centre_x;
  const int64_t top = int64_t(p.wm_h / 2) + p.y - t.centre_y;
  overlay_straight(base, t.image, left, top);
  return {};
}

bool is_jpeg_name(std::string_view path) {
  const auto ext = platform::extension(path);
  if (!ext) return false;
  const std::string kind = platform::ascii_lower(*ext);
  return kind == "jpg" || kind == "jpeg";
}

MergeParams params_of(const MergeTask& t) {
  return MergeParams{t.wm_w,     t.wm_h,     t.x,        t.y,           t.opacity,
                     t.rotate_z, t.rotate_x, t.rotate_y, t.perspective, t.mirror};
}

constexpr const char* kOutOfMemory = "Not enough memory for the merge";

Result<void> run_merge(const MergeTask& task, FreeOutputNames* names) {
  auto base = load_image(task.base_path);
  if (!base) return fail(base.error());
  auto watermark = load_image(task.wm_path);
  if (!watermark) return fail(watermark.error());

  Image canvas;
  if (is_jpeg_name(task.base_path) && !imaging::has_alpha(base->type())) {
    // The result is saved as a JPEG, which drops the alpha channel; over an opaque base the
    // colours are the same whether the base is held as RGBA or RGB, so keep it in RGB.
    if (base->type() == ColorType::Rgb8) {
      canvas = std::move(*base);
    } else {
      auto rgb = imaging::to_rgb8(*base);
      if (!rgb) return fail(rgb.error());
      canvas = std::move(*rgb);
    }
  } else if (base->type() == ColorType::Rgba8) {
    canvas = std::move(*base);
  } else {
    auto rgba = imaging::to_rgba8(*base);
    if (!rgba) return fail(rgba.error());
    canvas = std::move(*rgba);
  }
  *base = Image();  // nothing of the source is needed any more
  if (auto r = merge_onto(canvas, *watermark, params_of(task), imaging::Threads::One); !r) return r;
  *watermark = Image();
  return save_image(canvas, task.base_path, task.save_path, names);
}

}  // namespace

bool merge_one(const MergeTask& task, FreeOutputNames* names) {
  try {
    // The task's peak, claimed with the base's decode (the watermark's decode is drawn from it
    // as far as it reaches): the base and its canvas, then the canvas beside the watermark's
    // resized, RGBA and transformed copies (the turned box up to twice the area), then the
    // canvas and the encoder's memory.
    imaging::DecodeScope scope([&task](uint32_t w, uint32_t h, ColorType type) {
      const bool rgb = is_jpeg_name(task.base_path) && !imaging::has_alpha(type);
      const ColorType canvas_type = rgb ? ColorType::Rgb8 : ColorType::Rgba8;
      const uint64_t base = image_bytes(w, h, type);
      const uint64_t canvas = type == canvas_type ? 0 : image_bytes(w, h, canvas_type);
      const uint64_t held = canvas ? canvas : base;
      const uint64_t marks = image_bytes(task.wm_w, task.wm_h, ColorType::Rgba16) * 2;
      const std::string kind = save_image_kind(task.base_path, task.save_path);
      return std::max({base + canvas, held + marks, held + encoder_bytes(kind, w, h, canvas_type)});
    });
    return run_merge(task, names).has_value();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

Result<std::string> get_merge_preview(const std::string& base_path, const std::string& wm_path,
                                      uint32_t wm_w, uint32_t wm_h, int32_t x, int32_t y,
                                      float opacity, float rotate_z, float rotate_x, float rotate_y,
                                      bool mirror, float perspective, uint32_t max_w,
                                      uint32_t max_h) {
  try {
    auto base = load_image(base_path);
    if (!base) return fail(base.error());
    auto watermark = load_image(wm_path);
    if (!watermark) return fail(watermark.error());
    // An opaque base merges into an opaque image: held as RGB, it gives the same colours as
    // the RGBA canvas (its alpha would be 255 everywhere, and the triangle fit keeps 255 at
    // 255), so the alpha channel is added only to the fitted preview instead of to the whole
    // photograph.
    const bool opaque = !imaging::has_alpha(base->type());
    Image canvas;
    if (base->type() == (opaque ? ColorType::Rgb8 : ColorType::Rgba8)) {
      canvas = std::move(*base);
    } else {
      auto converted = opaque ? imaging::to_rgb8(*base) : imaging::to_rgba8(*base);
      if (!converted) return fail(converted.error());
      canvas = std::move(*converted);
      *base = Image();
    }
    const MergeParams params{wm_w,     wm_h,     x,        y,           opacity,
                             rotate_z, rotate_x, rotate_y, perspective, mirror};
    // A single command: the worker pool is idle meanwhile.
    if (auto r = merge_onto(canvas, *watermark, params, imaging::Threads::Pool); !r)
      return fail(r.error());
    *watermark = Image();
    Image fitted = fit_preview(std::move(canvas), max_w, max_h);
    if (opaque) {
      auto rgba = imaging::to_rgba8(fitted);
      if (!rgba) return fail(rgba.error());
      return encode_png_data_url(*rgba);
    }
    return encode_png_data_url(fitted);
  } catch (const std::bad_alloc&) {
    return fail(kOutOfMemory);
  }
}

}  // namespace tessera::commands
