// Loading and saving image files, the output files of the jobs, and the PNG data URL.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "commands/image_ops/image_ops.h"
#include "imaging/io.h"
#include "platform/base64.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/path.h"

namespace tessera::commands {
namespace {

// Files up to this size are read into a buffer that each thread keeps between files; larger
// ones into a buffer of their own, so that no thread keeps a huge buffer.
constexpr uint64_t kKeptBufferLimit = uint64_t(64) << 20;

// A header read looks at this much of the file first: every format's header fits unless
// metadata comes before it. A JPEG's metadata segments (camera data, profiles) come before
// its frame header, so a second read takes this much more, and the whole file is read last.
constexpr size_t kHeadBytes = 4096;
constexpr size_t kLongHeadBytes = size_t(256) << 10;

// A PNM header is text: a head that ends in a digit could cut its last number short and still
// parse. Cut back to the last byte that is no digit, what parses is what the whole file gives
// (the parser reads forward and every number it read ended before that byte).
std::span<const uint8_t> without_trailing_digits(std::span<const uint8_t> head) {
  size_t n = head.size();
  while (n > 0 && head[n - 1] >= '0' && head[n - 1] <= '9') --n;
  return head.first(n);
}

}  // namespace

Result<FileContents> FileContents::read(const platform::ReadableFile& file) {
  FileContents out;
  const uint64_t size = file.size();
  if (size <= kKeptBufferLimit) {
    thread_local std::vector<uint8_t> kept;
    if (auto r = file.read_all(kept); !r) return fail(r.error());
    out.bytes_ = kept;
  } else {
    if (size > SIZE_MAX / 2) return fail(platform::os_error_text(EFBIG));
    out.claim_ = imaging::DecodeClaim(size);
    // Held as the rows of an 8-bit image: pixel buffers are mapped with huge pages, and a fresh
    // 4 KiB page costs more to touch than the copy into it.
    constexpr uint32_t kRow = uint32_t(1) << 20;
    try {
      out.own_ = imaging::Image(kRow, uint32_t((size + kRow - 1) / kRow), imaging::ColorType::L8);
    } catch (const std::bad_alloc&) {
      return fail("Not enough memory to read the file");
    }
    auto got = file.read_at(0, out.own_.bytes().first(size_t(size)));
    if (!got) return fail(got.error());
    out.bytes_ = out.own_.bytes().first(*got);
  }
  if (out.bytes_.size() < size) return fail(std::string(kFileChangedText));
  return out;
}

Result<imaging::Image> load_image(std::string_view path) {
  auto file = platform::ReadableFile::open(path);
  if (!file) return fail(file.error());
  return load_image(*file, platform::extension(path));
}

Result<imaging::Image> load_image(const platform::ReadableFile& file,
                                  std::optional<std::string_view> extension) {
  auto contents = FileContents::read(file);
  if (!contents) return fail(contents.error());
  return imaging::decode_image(contents->bytes(), extension);
}

Result<imaging::Size> read_header_size(std::string_view path) {
  auto file = platform::ReadableFile::open(path);
  if (!file) return fail(file.error());
  return read_header_size(*file, platform::extension(path));
}

Result<imaging::Size> read_header_size(const platform::ReadableFile& file,
                                       std::optional<std::string_view> extension) {
  // The head of the file goes into a buffer that the thread keeps, read with one pread. A
  // header reader that succeeds on a head gives what it gives on the whole file (it has read
  // nothing beyond); one that fails is asked again with more of the file, and a failure on the
  // whole file is the answer.
  thread_local std::vector<uint8_t> head(kHeadBytes);
  const uint64_t size = file.size();
  size_t want = size_t(std::min<uint64_t>(size, kHeadBytes));
  auto got = file.read_at(0, {head.data(), want});
  if (!got) return fail(got.error());
  if (*got < want || want == size) return imaging::read_image_size({head.data(), *got}, extension);
  auto format = imaging::detect_format({head.data(), *got}, extension);
  if (!format) return fail(format.error());
  if (*format == imaging::Format::Tiff) {
    return imaging::read_tiff_size(size, [&file](uint64_t offset, std::span<uint8_t> out) {
      return file.read_at(offset, out);
    });
  }
  const bool pnm = *format == imaging::Format::Pnm;
  auto usable = [pnm](std::span<const uint8_t> bytes) {
    return pnm ? without_trailing_digits(bytes) : bytes;
  };
  if (auto r = imaging::read_image_size(usable({head.data(), *got}), extension)) return r;
  want = size_t(std::min<uint64_t>(size, kLongHeadBytes));
  if (head.size() < want) head.resize(want);
  auto more = file.read_at(kHeadBytes, {head.data() + kHeadBytes, want - kHeadBytes});
  if (!more) return fail(more.error());
  const size_t have = kHeadBytes + *more;
  if (have < want) return fail(std::string(kFileChangedText));
  if (auto r = imaging::read_image_size(usable({head.data(), have}), extension); r || want == size)
    return r;
  auto contents = FileContents::read(file);
  if (!contents) return fail(contents.error());
  return imaging::read_image_size(contents->bytes(), extension);
}

Result<OutputFile> OutputFile::open(std::string_view save_path, FreeOutputNames* names) {
  auto file =
      names ? platform::AtomicFile::create_new(save_path) : platform::AtomicFile::create(save_path);
  if (!file) return fail(file.error());
  return OutputFile(std::move(*file), std::string(save_path), names);
}

Result<void> OutputFile::write(std::span<const uint8_t> bytes) {
  return file_.write(bytes);
}

Result<void> OutputFile::commit() {
  if (!names_) return file_.commit();
  auto name = unique_output_path(
      save_path_, [this](const std::string& name) { return file_.commit_new(name); });
  if (!name) return fail(name.error());
  names_->written_ = std::move(*name);
  return {};
}

Result<void> write_output_file(std::string_view save_path, std::span<const uint8_t> bytes,
                               FreeOutputNames* names) {
  auto file = OutputFile::open(save_path, names);
  if (!file) return fail(file.error());
  if (auto r = file->write(bytes); !r) return r;
  return file->commit();
}

std::string save_image_kind(std::string_view src_path, std::string_view save_path) {
  const std::string kind = platform::ascii_lower(platform::extension(src_path).value_or("png"));
  if (kind == "jpg" || kind == "jpeg") return "jpg";
  return platform::ascii_lower(platform::extension(save_path).value_or(""));
}

Result<void> save_image(const imaging::Image& image, std::string_view src_path,
                        std::string_view save_path, FreeOutputNames* names) {
  if (auto made = ensure_parent_dir(save_path); !made) return made;
  Result<imaging::Bytes> bytes;
  if (save_image_kind(src_path, save_path) == "jpg") {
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
  return write_output_file(save_path, *bytes, names);
}

namespace {

// Base64 of `bytes` appended to `out`; a large file in pieces of whole 3-byte groups on the
// worker pool, joined in order (the same text).
void append_base64(std::string& out, std::span<const uint8_t> bytes) {
  constexpr size_t kPiece = size_t(3) << 18;  // 768 KiB of bytes per piece
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4 + 1);
  if (bytes.size() < 2 * kPiece) {
    platform::base64_append(out, bytes);
    return;
  }
  std::vector<std::string> texts((bytes.size() + kPiece - 1) / kPiece);
  tbb::parallel_for(size_t(0), texts.size(), [&](size_t i) {
    texts[i] = platform::base64_encode(
        bytes.subspan(i * kPiece, std::min(kPiece, bytes.size() - i * kPiece)));
  });
  for (const std::string& text : texts) out += text;
}

}  // namespace

Result<std::string> encode_png_data_url(const imaging::Image& image) {
  std::string url = "data:image/png;base64,";
  // Never written to a file: speed over size, and Base64 straight from the encoder's buffer.
  // The data URLs are made by single commands, which run while the worker pool is idle.
  auto done = imaging::encode_png_fast_to(
      image, [&](std::span<const uint8_t> png) { append_base64(url, png); },
      imaging::Threads::Pool);
  if (!done) return fail(done.error());
  return url;
}

}  // namespace tessera::commands
