// Size texts and the preview fit.
#include <cmath>
#include <cstdio>
#include <limits>

#include "commands/image_ops/image_ops.h"

namespace tessera::commands {

// KB divides by 1024, while MB and GB divide by 1,024,000 and 1,024,000,000. For example, 2048
// gives "2.00 KB" and 1,500,000 gives "1.46 MB".
std::string format_file_size(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " bytes";
  double value;
  const char* unit;
  if (n < 1'024'000) {
    value = double(n) * 0.0009765625;
    unit = " KB";
  } else if (n < 1'024'000'000) {
    value = double(n) / 1'024'000.0;
    unit = " MB";
  } else {
    value = double(n) / 1'024'000'000.0;
    unit = " GB";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f%s", value, unit);
  return text;
}

namespace {

// Half away from zero, saturated to 0 ... 4,294,967,295 (not-a-number gives 0).
uint32_t round_side(double v) {
  // The negated test also sends not-a-number to 0.
  if (!(v > 0)) return 0;
  v = std::round(v);
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return uint32_t(v);
}

}  // namespace

Fit fit_scale(uint32_t width, uint32_t height, uint32_t max_w, uint32_t max_h) {
  const double sx = double(max_w) / double(width);
  const double sy = double(max_h) / double(height);
  // A zero side makes its ratio NaN (0/0), so the other axis decides. The scale is capped at 1, so
  // images are never enlarged. For example, 4000×3000 into 800×800 gives min(0.2, 0.267) = 0.2,
  // which is 800×600.
  double s = std::isnan(sx) ? sy : std::isnan(sy) ? sx : std::min(sx, sy);
  s = std::isnan(s) ? 1.0 : std::min(s, 1.0);
  Fit fit;
  fit.scale = s;
  // Each side is kept at least 1 pixel, even when scaling rounds it to zero.
  fit.width = std::max<uint32_t>(1, round_side(double(width) * s));
  fit.height = std::max<uint32_t>(1, round_side(double(height) * s));
  return fit;
}

}  // namespace tessera::commands
