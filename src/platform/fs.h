#pragma once
// File operations on the path texts the pages send: "\" counts as a separator as well as "/",
// so that a listed path such as /home/u/pics\a.png opens. Failures give the OS error text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tessera::platform {

// The path as this OS names it: every "\" becomes "/".
std::string native_path(std::string_view path);

struct FileInfo {
  bool is_regular = false;
  bool is_directory = false;
  uint64_t size = 0;
  uint32_t mode = 0;  // permission bits
};

// Metadata of the path, links followed.
Result<FileInfo> file_info(std::string_view path);
bool is_regular_file(std::string_view path);

// The whole file. The second form reuses `out`'s capacity, so a thread that reads many files
// keeps one buffer.
Result<std::vector<uint8_t>> read_file(std::string_view path);
Result<void> read_file_into(std::string_view path, std::vector<uint8_t>& out);
// At most the first `limit` bytes.
Result<std::vector<uint8_t>> read_file_head(std::string_view path, size_t limit);

// A read-only mapping of a whole file (an empty file maps to an empty span). Header reads touch
// only the pages they look at.
class MappedFile {
 public:
  static Result<MappedFile> open(std::string_view path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();
  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(data_), size_}; }

 private:
  MappedFile(void* data, size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Creates the folder and every missing folder above it; an existing folder is no error.
Result<void> create_dir_all(std::string_view path);

// Creates an empty file that must not exist yet (fails with "File exists (os error 17)" when it
// does). The check and the creation are one step for every process and thread.
Result<void> create_new_file(std::string_view path);

// The same as a code: 0 when created, else the errno of the failure (EEXIST when something is
// there already, ENOENT when the folder is missing).
int create_new_file_code(std::string_view path);

Result<void> remove_file(std::string_view path);

// Writes a file so that the target is either left as it was or holds the complete new content:
// the bytes go to a fresh temporary file in the target's folder, which is renamed over the
// target once written and closed. An existing target's permission bits are kept.
class AtomicFile {
 public:
  static Result<AtomicFile> create(std::string_view target);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();  // not committed: the temporary file is removed

  Result<void> write(std::span<const uint8_t> bytes);
  // Closes the temporary file and renames it over the target.
  Result<void> commit();
  const std::string& temp_path() const { return temp_; }

 private:
  AtomicFile(int fd, std::string target, std::string temp)
      : fd_(fd), target_(target), temp_(temp) {}
  void discard();
  int fd_ = -1;
  std::string target_, temp_;
};

Result<void> write_file_atomic(std::string_view path, std::span<const uint8_t> bytes);

// One open folder listing; closed when it goes out of scope.
class DirListing {
 public:
  struct Entry {
    std::string name;  // the entry's file name as the file system gives it
  };
  static Result<DirListing> open(std::string_view folder);
  DirListing(DirListing&& other) noexcept;
  DirListing& operator=(DirListing&&) = delete;
  ~DirListing();

  // The next entry (never "." or ".."), an error for an entry that could not be read, or none
  // at the end of the listing.
  std::optional<Result<Entry>> next();
  void close();

 private:
  explicit DirListing(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  // DIR*
};

}  // namespace tessera::platform
