// The preview fit.
#include <algorithm>

#include "commands/image_ops/image_ops.h"
#include "imaging/resize.h"

namespace tessera::commands {

imaging::Image fit_preview(imaging::Image image, uint32_t max_w, uint32_t max_h) {
  const Fit fit = fit_scale(image.width(), image.height(), max_w, max_h);
  if (!(fit.scale < 1)) return image;  // already fits: handed back as it is
  if (image.empty()) {
    // Nothing to sample: the fit raised the zero side to 1, and the strip is all zeros.
    imaging::Image strip(fit.width, fit.height, image.type());
    std::fill(strip.bytes().begin(), strip.bytes().end(), uint8_t{0});
    return strip;
  }
  // The previews are single commands, which run while the worker pool is idle.
  auto shrunk = imaging::resize(image, fit.width, fit.height, imaging::Filter::Triangle,
                                imaging::Threads::Pool);
  // Only a failed allocation can stop the resize; the preview then shows the unshrunk image.
  if (!shrunk) return image;
  return std::move(*shrunk);
}

}  // namespace tessera::commands
