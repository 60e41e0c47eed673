#pragma once
// The helpers the image commands share: loading and saving image files, output names, the PNG
// data URLs the pages display, size texts and the preview fit.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "imaging/codecs/codec.h"
#include "imaging/formats.h"
#include "imaging/image.h"
#include "platform/fs.h"
#include "platform/result.h"

namespace tessera::commands {

// Reads an image file into a decoded image of the file's own colour type. The content decides
// the format, the extension only when the leading bytes name none. Failures: the file system's
// text, "The file extension `.\"xyz\"` was not recognized as an image format", "The image format
// could not be determined", "Memory limit exceeded" (decoded pixels above 512 MiB), or the
// decoder's text.
// Only a regular file is read (links followed), and no more of it than its size.
Result<imaging::Image> load_image(std::string_view path);
// The same for a file already open; `extension` is its name's.
Result<imaging::Image> load_image(const platform::ReadableFile& file,
                                  std::optional<std::string_view> extension);

// The whole of an open file in memory, for one decode: up to 64 MiB in a buffer that the thread
// keeps between files, larger files in a buffer of their own, claimed among the decodes' memory
// (imaging::DecodeClaim) while it lives. Read, not mapped: a mapping of a file that another
// process shrinks ends the whole program (SIGBUS) at the first touch past the new end, where
// a read only comes up short. A file shorter than it was when opened fails with
// kFileChangedText. One at a time per thread (the kept buffer is shared).
inline constexpr std::string_view kFileChangedText = "The file changed while it was read";
class FileContents {
 public:
  static Result<FileContents> read(const platform::ReadableFile& file);
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  FileContents() = default;
  imaging::Image own_;  // a large file's bytes, in rows of the pixel buffers' huge pages
  imaging::DecodeClaim claim_;
  std::span<const uint8_t> bytes_;
};

// Width and height from the file's header alone (format by content, else by extension): no
// pixels decoded, no budget. The first few KiB are read, more only when the header lies
// further in; a TIFF's directory is read where it lies.
Result<imaging::Size> read_header_size(std::string_view path);
Result<imaging::Size> read_header_size(const platform::ReadableFile& file,
                                       std::optional<std::string_view> extension);

// Where the outputs of a job go when the source files stay: handed to OutputFile (through a
// worker and save_image), it makes each output take a free name instead of replacing its save
// path (unique_output_path, the choice and the creation being one step for every thread and
// process, so that tasks of a bulk run never share a name), and keeps the name taken.
class FreeOutputNames {
 public:
  // The name the last output written with this was given; none before a write.
  const std::optional<std::string>& written() const { return written_; }

 private:
  friend class OutputFile;
  std::optional<std::string> written_;
};

// Writes `image` to `save_path`: as JPEG at quality 90 (alpha dropped) when `src_path` ends in
// jpg or jpeg, any letter case; otherwise in the format that the save path's extension names,
// with the format's defaults. Missing folders are created first. The file is written as an
// OutputFile (under a free name with `names`), so a failed save leaves an existing file whole
// and nothing else behind; a save path that names no writable format fails before anything is
// written.
Result<void> save_image(const imaging::Image& image, std::string_view src_path,
                        std::string_view save_path, FreeOutputNames* names = nullptr);
// What save_image writes: "jpg" for a JPEG source, else the save path's extension, lower-cased.
std::string save_image_kind(std::string_view src_path, std::string_view save_path);

// One output file of a job: the bytes go to an unnamed file in the target's folder, which
// appears only when commit() succeeds, so a failed or killed write leaves the target as it was
// and nothing beside it. Without `names` the target is replaced; a target that is a symbolic
// link is written through to the file it names (the link stays), and the end of the link chain
// must be a regular file or nothing.
class OutputFile {
 public:
  static Result<OutputFile> open(std::string_view save_path, FreeOutputNames* names = nullptr);
  Result<void> write(std::span<const uint8_t> bytes);
  Result<void> commit();

 private:
  OutputFile(platform::AtomicFile file, std::string save_path, FreeOutputNames* names)
      : file_(std::move(file)), save_path_(std::move(save_path)), names_(names) {}
  platform::AtomicFile file_;
  std::string save_path_;
  FreeOutputNames* names_;
};

// Writes finished file bytes as an OutputFile.
Result<void> write_output_file(std::string_view save_path, std::span<const uint8_t> bytes,
                               FreeOutputNames* names = nullptr);

// Creates the parent folder of `path` with every missing folder above it. Nothing to do for a
// path without parent or a bare file name.
Result<void> ensure_parent_dir(std::string_view path);

// The names tried beside an existing file, in order: the stem's last digit steps through the
// ten digits once (photo -> photo_1 ... photo_9, photo_0; img5 -> img6 ... img9, img0 ... img4),
// then the stem takes the further suffixes _1, _2, ... up to _9999, those the digit cycle gave
// already left out (photo_10, photo_11, ...; img5_1, img5_2, ...). Each name is the parent, "/"
// and the new file name (a bare file name stays bare).
class OutputNameSeries {
 public:
  static constexpr uint32_t kMaxNameCounter = 9999;
  explicit OutputNameSeries(std::string_view path);
  // The next name, or none at the end of the series.
  std::optional<std::string> next();

 private:
  std::string with_stem(const std::string& stem) const;
  std::string stem_, ext_, parent_, base_stem_;
  int digits_left_;
  uint32_t counter_ = 0;
};

// The free name of an output kept beside an existing file: `path` itself, else the names of
// OutputNameSeries in order, the first that `take` takes. `take(name)` tries to create the
// output under that name at once: true when it did, false when something holds the name (the
// next one is tried), a failure to end the search with. When every name is held: "File exists
// (os error 17)". Taking instead of testing makes the choice and the creation one step.
Result<std::string> unique_output_path(std::string_view path,
                                       const std::function<Result<bool>(const std::string&)>& take);

// "data:image/png;base64," and the Base64 text of the image as a PNG file, colour type kept.
// Fails with the PNG encoder's text (a zero side, a floating-point image).
Result<std::string> encode_png_data_url(const imaging::Image& image);

// "512 bytes", "1.50 KB" (/1,024), "5.12 MB" (/1,024,000), "1.05 GB" (/1,024,000,000).
std::string format_file_size(uint64_t bytes);

struct Fit {
  double scale = 1;  // at most 1
  uint32_t width = 1, height = 1;
};
// The scale that fits width x height into max_w x max_h without enlarging, and the fitted sides
// (rounded half away from zero, each at least 1).
Fit fit_scale(uint32_t width, uint32_t height, uint32_t max_w, uint32_t max_h);

// The image shrunk into the box with the triangle filter, or the image itself, not copied,
// when it already fits.
imaging::Image fit_preview(imaging::Image image, uint32_t max_w, uint32_t max_h);

// ---- the memory a task holds, for its plan (imaging::DecodeScope)

// Bytes of a width x height image of `type`, saturating.
uint64_t image_bytes(uint64_t width, uint64_t height, imaging::ColorType type);

// What encoding a width x height image of `type` holds at its peak beside the image itself, for
// the output `kind` ("jpg" or "jpeg" at any quality, "pdf" as the reduce writes it, or the
// extension of a save path, written with the format's defaults: "webp" is then lossless):
// the conversion the encoder makes, its pictures and its output. An estimate from the encoders'
// buffers, checked against measured peaks.
uint64_t encoder_bytes(std::string_view kind, uint32_t width, uint32_t height,
                       imaging::ColorType type);

}  // namespace tessera::commands
