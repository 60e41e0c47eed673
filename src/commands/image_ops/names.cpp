// Output folders and free output names.
#include <cerrno>
#include <string>

#include "commands/image_ops/image_ops.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace tessera::commands {
namespace {

// The names tried beside an existing file: the stem's last digit steps through the ten digits
// once (photo -> photo_1 ... photo_9, photo_0; img5 -> img6 ... img9, img0 ... img4).
class NameSeries {
 public:
  explicit NameSeries(std::string_view path) {
    stem_ = std::string(platform::file_stem(path).value_or("file"));
    ext_ = std::string(platform::extension(path).value_or(""));
    parent_ = std::string(platform::parent(path).value_or(""));
    left_ = ends_in_digit() ? 9 : 10;
  }

  // The next candidate, or none once the last digit would repeat.
  std::optional<std::string> next() {
    if (left_ == 0) return std::nullopt;
    --left_;
    if (ends_in_digit()) {
      char& last = stem_.back();
      last = last == '9' ? '0' : char(last + 1);
    } else {
      stem_ += "_1";
    }
    // The new name goes beside the old one. A bare file name has no folder part, so the
    // candidate stays a bare name too (a leading "/" would move it to the root).
    std::string out = parent_.empty() ? std::string() : parent_ + "/";
    out += stem_;
    if (!ext_.empty()) out += "." + ext_;
    return out;
  }

 private:
  bool ends_in_digit() const {
    return !stem_.empty() && stem_.back() >= '0' && stem_.back() <= '9';
  }
  std::string stem_, ext_, parent_;
  int left_ = 0;
};

bool taken(std::string_view path) {
  return platform::file_info(path).has_value();
}

// 0: claimed, EEXIST: taken, else the reason the name cannot be claimed.
int claim(const std::string& path) {
  if (taken(path)) return EEXIST;
  int code = platform::create_new_file_code(path);
  if (code == ENOENT) {
    if (!ensure_parent_dir(path)) return ENOENT;
    code = platform::create_new_file_code(path);
  }
  return code;
}

}  // namespace

Result<void> ensure_parent_dir(std::string_view path) {
  auto parent = platform::parent(path);
  if (!parent || parent->empty()) return {};
  return platform::create_dir_all(*parent);
}

std::optional<std::string> unique_output_path(std::string_view path) {
  if (!taken(path)) return std::string(path);
  NameSeries series(path);
  while (auto candidate = series.next())
    if (!taken(*candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::string> reserve_output_path(std::string_view path) {
  std::string first(path);
  int code = claim(first);
  if (code == 0) return first;
  if (code != EEXIST) return std::nullopt;
  NameSeries series(path);
  while (auto candidate = series.next()) {
    code = claim(*candidate);
    if (code == 0) return candidate;
    if (code != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tessera::commands
