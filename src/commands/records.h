#pragma once
// The task records the job commands read and the reply records the information commands
// answer with. Fields are declared in the order of the records' positional JSON form.
#include <cstdint>
#include <string>

namespace tessera::commands {

// One crop job: the rectangle between two corners, in source pixels; x2 and y2 exclusive.
struct CropTask {
  std::string src_path;
  std::int64_t x1 = 0;
  std::int64_t y1 = 0;
  std::int64_t x2 = 0;
  std::int64_t y2 = 0;
  std::string save_path;
  bool operator==(const CropTask&) const = default;
};

// One watermark job: the watermark resized to wm_w x wm_h, its untransformed box at (x, y)
// on the base image, then mirrored, tilted, rotated and blended at `opacity`.
struct MergeTask {
  std::string base_path;
  std::string wm_path;
  std::uint32_t wm_w = 0;
  std::uint32_t wm_h = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  float opacity = 0;
  float rotate_z = 0;
  float rotate_x = 0;
  float rotate_y = 0;
  bool mirror = false;
  float perspective = 0;
  std::string save_path;
  bool operator==(const MergeTask&) const = default;
};

// One reduce job: resize by percentage or to a size, re-encode as `output_format`
// ("original", "jpeg", "png", "webp" or "pdf").
struct ReduceTask {
  std::string src_path;
  std::string save_path;
  float resize_pct = 0;
  std::uint32_t resize_w = 0;
  std::uint32_t resize_h = 0;
  bool keep_ratio = false;
  std::uint32_t quality_pct = 0;
  std::string output_format;
  bool operator==(const ReduceTask&) const = default;
};

// Reply of `get_image_info` and the elements of `get_folder_images`.
struct ImageInfo {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string path;
  std::string file_size;  // "512 bytes", "1.50 KB", ...; empty when the size is unknown
  bool operator==(const ImageInfo&) const = default;
};

// Reply of `get_folder_stats`.
struct FolderStats {
  std::uint32_t min_width = 0;
  std::uint32_t min_height = 0;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint64_t count = 0;
  bool operator==(const FolderStats&) const = default;
};

}  // namespace tessera::commands
