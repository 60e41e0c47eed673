#pragma once
// Cropping a rectangle out of an image; the rectangle may reach beyond the image, and what lies
// outside comes out transparent.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/records.h"
#include "imaging/image.h"
#include "platform/result.h"

namespace tessera::commands {

class FreeOutputNames;

// The rectangle x1 <= x < x2, y1 <= y < y2 of `image` (an empty rectangle when x2 <= x1 or
// y2 <= y1). Within the image, the result keeps the image's colour type and samples; reaching
// beyond it by even one pixel, the result is 8-bit RGBA with (0, 0, 0, 0) wherever the image
// does not reach. Only the result is allocated. Fails when the result would not fit in 32-bit
// sides or in memory.
Result<imaging::Image> crop_image(imaging::Image image, int64_t x1, int64_t y1, int64_t x2,
                                  int64_t y2);

// crop_image of the image file at `path`, with load_image's failure texts: the same image, but
// where the format allows (JPEG) only the part of the file's image inside the rectangle is
// decoded, stopping after its last row.
Result<imaging::Image> load_cropped(std::string_view path, int64_t x1, int64_t y1, int64_t x2,
                                    int64_t y2);

// Loads `src_path`, crops, saves under `save_path` (JPEG at quality 90 for a jpg/jpeg source),
// or under a free name beside it with `names`. True when saved.
bool crop_one(const CropTask& task, FreeOutputNames* names = nullptr);

// The crop fitted into max_w x max_h (only shrinking) as a PNG data URL.
Result<std::string> get_crop_preview(const std::string& path, int64_t x1, int64_t y1, int64_t x2,
                                     int64_t y2, uint32_t max_w, uint32_t max_h);

}  // namespace tessera::commands
