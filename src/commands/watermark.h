#pragma once
// The watermark merge: the 3D turn with perspective of a watermark image, the worker that puts
// it onto a base image and saves the result, and the preview of the same merge.
#include <cstdint>
#include <string>

#include "imaging/image.h"
#include "platform/result.h"

namespace tessera::commands {

struct MergeTask;
class FreeOutputNames;

// The turned watermark: an 8-bit RGBA image with straight alpha, and the pixel of it on which
// the watermark's centre lies.
struct TransformedImage {
  imaging::Image image;
  int32_t centre_x = 0;
  int32_t centre_y = 0;
};

// Turns an 8-bit RGBA image about its x axis, then its y axis, then its z axis (angles in
// degrees) and projects it with the viewing distance clamp(perspective, 1, 20) x max(W, H) / 2,
// by inverse mapping with bilinear sampling, all in 32-bit float. All angles 0 gives an exact
// copy with centre (W div 2, H div 2). The result is at most 16,384 pixels on each side.
// Throws std::bad_alloc when the result cannot be allocated; `merge_one` and
// `get_merge_preview` turn that into a failure.
TransformedImage transform_watermark(const imaging::Image& image, float rotate_z, float rotate_x,
                                     float rotate_y, float perspective);

// Every parameter of one merge except the paths (the task's fields, or the preview's arguments).
struct MergeParams {
  uint32_t wm_w = 0, wm_h = 0;  // the watermark's size in base pixels
  int32_t x = 0, y = 0;         // top-left corner of the untransformed watermark box
  float opacity = 1, rotate_z = 0, rotate_x = 0, rotate_y = 0, perspective = 1;
  bool mirror = false;
};

// Every alpha value a becomes round(a x clamp(opacity, 0, 1)); colours stay.
void apply_opacity(imaging::Image& rgba, float opacity);

// Source-over of `top` (8-bit RGBA, straight alpha) onto `base` (8-bit RGBA or RGB; RGB counts
// as opaque) with the top-left corner of `top` at (left, top_y) of the base; only the part over
// the base is used.
void overlay_straight(imaging::Image& base, const imaging::Image& top, int64_t left, int64_t top_y);

// Carries out one task: loads `base_path` and `wm_path`, merges and saves under `save_path`
// (JPEG at quality 90 for a jpg/jpeg base, else by the save path's extension). The result is
// written beside the target under a temporary name and replaces it only when complete (with
// `names`, it takes a free name instead). True when saved; every failure, including a failed
// allocation, gives false.
bool merge_one(const MergeTask& task, FreeOutputNames* names = nullptr);

// The body of the command `get_merge_preview`: the same merge, fitted into maxW x maxH (only
// shrinking) and answered as a PNG data URL, or the first error text.
Result<std::string> get_merge_preview(const std::string& base_path, const std::string& wm_path,
                                      uint32_t wm_w, uint32_t wm_h, int32_t x, int32_t y,
                                      float opacity, float rotate_z, float rotate_x, float rotate_y,
                                      bool mirror, float perspective, uint32_t max_w,
                                      uint32_t max_h);

}  // namespace tessera::commands
