// Output folders and free output names.
#include <cerrno>
#include <string>

#include "commands/image_ops/image_ops.h"
#include "platform/os_error.h"
#include "platform/path.h"

namespace tessera::commands {
namespace {

bool ends_in_digit(const std::string& s) {
  return !s.empty() && s.back() >= '0' && s.back() <= '9';
}

}  // namespace

OutputNameSeries::OutputNameSeries(std::string_view path)
    : stem_(platform::file_stem(path).value_or("file")),
      ext_(platform::extension(path).value_or("")),
      parent_(platform::parent(path).value_or("")),
      base_stem_(stem_),
      digits_left_(ends_in_digit(stem_) ? 9 : 10) {}

std::optional<std::string> OutputNameSeries::next() {
  if (digits_left_ > 0) {
    --digits_left_;
    if (ends_in_digit(stem_)) {
      char& last = stem_.back();
      last = last == '9' ? '0' : char(last + 1);
    } else {
      stem_ += "_1";
    }
    return with_stem(stem_);
  }
  // The further names: stem_1, stem_2, ... of the original stem, leaving out the names that the
  // digit cycle gave already (photo_1 ... photo_9 for a stem that did not end in a digit).
  if (counter_ < 9 && !ends_in_digit(base_stem_)) counter_ = 9;
  if (counter_ >= kMaxNameCounter) return std::nullopt;
  ++counter_;
  return with_stem(base_stem_ + "_" + std::to_string(counter_));
}

std::string OutputNameSeries::with_stem(const std::string& stem) const {
  // The new name goes beside the old one. A bare file name has no folder part, so the candidate
  // stays a bare name too (a leading "/" would move it to the root).
  std::string out = parent_.empty() ? std::string() : parent_ + "/";
  out += stem;
  if (!ext_.empty()) out += "." + ext_;
  return out;
}

Result<void> ensure_parent_dir(std::string_view path) {
  auto parent = platform::parent(path);
  if (!parent || parent->empty()) return {};
  return platform::create_dir_all(*parent);
}

Result<std::string> unique_output_path(
    std::string_view path, const std::function<Result<bool>(const std::string&)>& take) {
  std::optional<std::string> name{std::string(path)};
  OutputNameSeries series(path);
  while (name) {
    auto took = take(*name);
    if (!took) return fail(took.error());
    if (*took) return std::move(*name);
    name = series.next();
  }
  return fail(platform::os_error_text(EEXIST));
}

}  // namespace tessera::commands
