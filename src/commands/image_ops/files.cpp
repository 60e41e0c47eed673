// Loading and saving image files, and the PNG data URL.
#include <string>
#include <vector>

#include "commands/image_ops/image_ops.h"
#include "imaging/io.h"
#include "platform/base64.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace tessera::commands {
namespace {

// Files up to this size are read into a buffer that each thread keeps between files; larger
// ones are mapped, so that a huge file is never copied and no thread keeps a huge buffer.
constexpr uint64_t kBufferedFileLimit = uint64_t(64) << 20;

}  // namespace

Result<imaging::Image> load_image(std::string_view path) {
  const auto extension = platform::extension(path);
  auto info = platform::file_info(path);
  if (info && info->is_regular && info->size > kBufferedFileLimit) {
    auto mapped = platform::MappedFile::open(path);
    if (!mapped) return fail(mapped.error());
    return imaging::decode_image(mapped->bytes(), extension);
  }
  thread_local std::vector<uint8_t> buffer;
  if (auto read = platform::read_file_into(path, buffer); !read) return fail(read.error());
  auto image = imaging::decode_image(buffer, extension);
  if (buffer.capacity() > kBufferedFileLimit) std::vector<uint8_t>().swap(buffer);
  return image;
}

Result<imaging::Size> read_header_size(std::string_view path) {
  auto mapped = platform::MappedFile::open(path);
  if (!mapped) return fail(mapped.error());
  return imaging::read_image_size(mapped->bytes(), platform::extension(path));
}

Result<void> write_output_file(std::string_view save_path, std::span<const uint8_t> bytes) {
  return platform::write_file_atomic(save_path, bytes);
}

Result<void> save_image(const imaging::Image& image, std::string_view src_path,
                        std::string_view save_path) {
  if (auto made = ensure_parent_dir(save_path); !made) return made;
  const std::string kind = platform::ascii_lower(platform::extension(src_path).value_or("png"));
  Result<imaging::Bytes> bytes;
  if (kind == "jpg" || kind == "jpeg") {
    // A JPEG source stays JPEG whatever the save path says; alpha is dropped, not blended.
    bytes = imaging::encode_jpeg(image, 90);
  } else {
    // Settled before anything is written: a save path that names no writable format leaves an
    // existing file untouched.
    auto format = imaging::writable_format(platform::extension(save_path));
    if (!format) return fail(format.error());
    bytes = imaging::encode_image(image, *format);
  }
  if (!bytes) return fail(bytes.error());
  return write_output_file(save_path, *bytes);
}

Result<std::string> encode_png_data_url(const imaging::Image& image) {
  auto png = imaging::encode_png(image);
  if (!png) return fail(png.error());
  std::string url = "data:image/png;base64,";
  url.reserve(url.size() + (png->size() + 2) / 3 * 4 + 1);
  platform::base64_append(url, *png);
  return url;
}

}  // namespace tessera::commands
