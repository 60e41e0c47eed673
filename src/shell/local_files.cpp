#include "shell/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "imaging/formats.h"
#include "shell/assets.h"

namespace tessera::shell {
namespace {

constexpr std::string_view kPrefix = "asset://localhost/";

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// realpath with a null buffer allocates its result with malloc, so it is released with free. It
// gives none for a path that does not exist or cannot be searched.
std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The type the scheme serves for a format the library reads; none for one it does not.
std::optional<std::string_view> served_type(imaging::Format format) {
  using imaging::Format;
  switch (format) {
    case Format::Png:
      return "image/png";
    case Format::Jpeg:
      return "image/jpeg";
    case Format::Gif:
      return "image/gif";
    case Format::WebP:
      return "image/webp";
    case Format::Tiff:
      return "image/tiff";
    case Format::Bmp:
      return "image/bmp";
    case Format::Ico:
      return "image/vnd.microsoft.icon";
    case Format::Dds:
      return "image/vnd-ms.dds";
    case Format::Hdr:
      return "image/vnd.radiance";
    case Format::Exr:
      return "image/x-exr";
    case Format::Pnm:
      return "image/x-portable-anymap";
    case Format::Farbfeld:
      return "image/x-farbfeld";
    case Format::Qoi:
      return "image/qoi";
    case Format::Tga:   // no signature: never recognised by content
    case Format::Avif:  // written by the library, not read
      return std::nullopt;
  }
  // Reached only for a value outside the enumerators, which the switch does not cover.
  return std::nullopt;
}

}  // namespace

// The moved-from object is left with -1, so only one of the two closes the descriptor.
LocalImage::LocalImage(LocalImage&& other) noexcept
    : path_(std::move(other.path_)),
      mime_(std::move(other.mime_)),
      size_(other.size_),
      fd_(std::exchange(other.fd_, -1)) {}

LocalImage::~LocalImage() {
  if (fd_ >= 0) ::close(fd_);
}

int LocalImage::release_fd() {
  return std::exchange(fd_, -1);
}

Result<LocalImage> open_local_image(std::string_view uri) {
  if (uri.substr(0, kPrefix.size()) != kPrefix)
    return fail("the local-file scheme serves only asset://localhost/");
  std::string_view raw = uri.substr(kPrefix.size());
  if (size_t q = raw.find_first_of("?#"); q != raw.npos) raw = raw.substr(0, q);
  std::string path = percent_decode(raw);
  if (path.empty()) return fail("no file named");
  // A NUL would cut the path short at the C calls below, so a decoded one is refused.
  if (path.find('\0') != std::string::npos) return fail("invalid path");
  if (path.front() != '/' && path.front() != '\\') path = "/" + path;

  std::optional<std::string> real = canonical(path);
  if (!real && path.find('\\') != std::string::npos) {
    std::string alt = path;
    std::replace(alt.begin(), alt.end(), '\\', '/');
    real = canonical(alt);
  }
  if (!real) return fail("file not found");
  // Non-blocking, so that a FIFO cannot hold the main loop; the type is checked on the open
  // file itself, which is what is then served.
  int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail("file not found");
  // Owns the descriptor from here on, so each failing return below closes it. Only the successful
  // path moves it out, through release_fd.
  LocalImage image(*real, "", 0, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  uint8_t head[16];
  // Reads up to 16 bytes at offset 0 without moving the file position. An empty file (n == 0) or a
  // failed read (n < 0) gives no format and is refused as not an image.
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  auto format = n > 0 ? imaging::format_from_content({head, static_cast<size_t>(n)}) : std::nullopt;
  auto mime = format ? served_type(*format) : std::nullopt;
  if (!mime) return fail("not an image file");
  return LocalImage(*real, std::string(*mime), static_cast<uint64_t>(st.st_size),
                    image.release_fd());
}

}  // namespace tessera::shell
