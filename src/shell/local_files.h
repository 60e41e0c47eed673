#pragma once
// The local-file scheme asset://localhost/<percent-encoded path>: which files it serves.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tessera::shell {

// One file that the scheme serves, open for reading; the descriptor is closed with it unless
// it was handed on.
class LocalImage {
 public:
  LocalImage(std::string path, std::string mime, uint64_t size, int fd)
      : path_(std::move(path)), mime_(std::move(mime)), size_(size), fd_(fd) {}
  LocalImage(LocalImage&& other) noexcept;
  LocalImage& operator=(LocalImage&&) = delete;
  ~LocalImage();

  const std::string& path() const { return path_; }  // canonical, links resolved
  const std::string& mime() const { return mime_; }  // by the file's content
  uint64_t size() const { return size_; }
  // Hands the descriptor on; the caller closes it.
  int release_fd();

 private:
  std::string path_, mime_;
  uint64_t size_;
  int fd_;
};

// The largest file the scheme serves; a larger one is refused with 413 before a byte is read.
// The decoders' 512 MiB budget bounds decoded pixels, not files: the largest file that holds
// pixels within it is an uncompressed one (BMP, TIFF, PAM, farbfeld: the pixels and headers),
// and a compressed format that cannot compress stays a little above its raw pixels. Twice that
// leaves room for metadata; a larger file is no image a page can show, and would only pile up
// in the web process that waits for it to end.
inline constexpr uint64_t kMaxServedImageBytes = uint64_t{1} << 30;

// Opens the file that a request of the scheme names, or says why it is refused. Only the host
// "localhost" is served. The path is "/" + the percent-encoded path; anything from a "?" on is
// ignored. A path that does not resolve as written is tried once more with every "\" read as
// "/". Admitted are regular files (after links are resolved) whose first bytes carry the
// signature of an image format that the image library reads, whatever their name; the type
// served is that format's.
Result<LocalImage> open_local_image(std::string_view uri);

}  // namespace tessera::shell
