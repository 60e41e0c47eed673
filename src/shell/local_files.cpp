#include "shell/local_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>

#include "shell/assets.h"

namespace tessera::shell {
namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

bool has_servable_image_extension(std::string_view name) {
  size_t slash = name.find_last_of('/');
  std::string_view base = slash == name.npos ? name : name.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot == base.npos) return false;
  std::string ext(base.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 8> allowed{"png",  "jpg", "jpeg", "bmp",
                                                           "webp", "gif", "tif",  "tiff"};
  return std::find(allowed.begin(), allowed.end(), ext) != allowed.end();
}

Result<std::string> local_file_for_request(std::string_view request_path) {
  std::string_view raw = request_path;
  if (size_t q = raw.find('?'); q != raw.npos) raw = raw.substr(0, q);
  if (size_t h = raw.find('#'); h != raw.npos) raw = raw.substr(0, h);
  if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) return fail("no file named");
  if (path.find('\0') != std::string::npos) return fail("invalid path");
  if (path.front() != '/' && path.front() != '\\') path = "/" + path;

  std::optional<std::string> real = canonical(path);
  if (!real && path.find('\\') != std::string::npos) {
    std::string alt = path;
    std::replace(alt.begin(), alt.end(), '\\', '/');
    real = canonical(alt);
  }
  if (!real) return fail("file not found");
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
  if (!has_servable_image_extension(*real)) return fail("not an image file");
  return *real;
}

}  // namespace tessera::shell
