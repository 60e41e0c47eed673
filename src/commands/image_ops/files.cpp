// Loading and saving image files, the output files of the jobs, and the PNG data URL.
#include <tbb/parallel_for.h>

#include <algorithm>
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

// A header read looks at this much of the file first: every format's header fits unless
// metadata comes before it. A JPEG's metadata segments (camera data, profiles) come before
// its frame header, so a second read takes this much more before the whole file is mapped.
constexpr size_t kHeadBytes = 4096;
constexpr size_t kLongHeadBytes = size_t(256) << 10;

// The output-name scope of this thread (the innermost one).
thread_local FreeOutputNames* current_names = nullptr;

// Whether a file name could be an output of this program (image formats it writes, and PDF):
// empty files with such names in a folder of kept results are older versions' name claims.
bool is_output_name(std::string_view name) {
  auto ext = platform::extension(name);
  if (!ext) return false;
  return imaging::writable_format(*ext).has_value() || platform::ascii_lower(*ext) == "pdf";
}

}  // namespace

Result<imaging::Image> load_image(std::string_view path) {
  auto file = platform::ReadableFile::open(path);
  if (!file) return fail(file.error());
  return load_image(*file, platform::extension(path));
}

Result<imaging::Image> load_image(const platform::ReadableFile& file,
                                  std::optional<std::string_view> extension) {
  if (file.size() > kBufferedFileLimit) {
    auto mapped = platform::MappedFile::map(file);
    if (!mapped) return fail(mapped.error());
    return imaging::decode_image(mapped->bytes(), extension);
  }
  thread_local std::vector<uint8_t> buffer;
  if (auto read = file.read_all(buffer); !read) return fail(read.error());
  auto image = imaging::decode_image(buffer, extension);
  if (buffer.capacity() > kBufferedFileLimit) std::vector<uint8_t>().swap(buffer);
  return image;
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
  // TIFF puts its directory anywhere and checks offsets against the file's size; a PNM header
  // is text, whose last number a head could cut short. Both are read from the whole file.
  const bool whole_only = *format == imaging::Format::Tiff || *format == imaging::Format::Pnm;
  if (!whole_only) {
    if (auto r = imaging::read_image_size({head.data(), *got}, extension)) return r;
    want = size_t(std::min<uint64_t>(size, kLongHeadBytes));
    if (head.size() < want) head.resize(want);
    auto more = file.read_at(kHeadBytes, {head.data() + kHeadBytes, want - kHeadBytes});
    if (!more) return fail(more.error());
    const size_t have = kHeadBytes + *more;
    auto r = imaging::read_image_size({head.data(), have}, extension);
    if (r || have < want || want == size) return r;
  }
  auto mapped = platform::MappedFile::map(file);
  if (!mapped) return fail(mapped.error());
  return imaging::read_image_size(mapped->bytes(), extension);
}

FreeOutputNames::FreeOutputNames() : outer_(current_names) {
  current_names = this;
}

FreeOutputNames::~FreeOutputNames() {
  current_names = outer_;
}

Result<OutputFile> OutputFile::open(std::string_view save_path) {
  if (current_names) {
    auto parent = platform::parent(save_path);
    platform::sweep_leftovers(parent ? *parent : std::string_view(), is_output_name);
    auto file = platform::AtomicFile::create_new(save_path);
    if (!file) return fail(file.error());
    return OutputFile(std::move(*file), std::string(save_path), current_names);
  }
  auto file = platform::AtomicFile::create(save_path);
  if (!file) return fail(file.error());
  return OutputFile(std::move(*file), std::string(save_path), nullptr);
}

Result<void> OutputFile::write(std::span<const uint8_t> bytes) {
  return file_.write(bytes);
}

Result<void> OutputFile::commit() {
  if (!names_) return file_.commit();
  OutputNameSeries series(save_path_);
  auto name = file_.commit_new([&series] { return series.next(); });
  if (!name) return fail(name.error());
  names_->written_ = std::move(*name);
  return {};
}

Result<void> write_output_file(std::string_view save_path, std::span<const uint8_t> bytes) {
  auto file = OutputFile::open(save_path);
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
                        std::string_view save_path) {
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
  return write_output_file(save_path, *bytes);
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
