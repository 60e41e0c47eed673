#pragma once
// File operations on the path texts the pages send: "\" counts as a separator as well as "/",
// so that a listed path such as /home/u/pics\a.png opens. Failures give the OS error text.
//
// Every operation here refuses a path that holds U+0000 before it reaches the OS: no file name
// can hold it, and the OS would read the path only up to it, so "a.txt\0.png" would name
// "a.txt". Reads open regular files only, and never read past the size the file had when it
// was opened.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tessera::platform {

// The failure of every operation given a path that holds U+0000.
inline constexpr std::string_view kNulInPathText = "The path contains a NUL character (U+0000)";
// The failure of a read of something that is neither a regular file nor a folder (a FIFO, a
// device, a socket); a folder gives the OS text "Is a directory (os error 21)".
inline constexpr std::string_view kNotRegularText = "Not a regular file";

// The path as this OS names it: every "\" becomes "/". Does not check for U+0000.
std::string native_path(std::string_view path);
// The same, or kNulInPathText for a path that holds U+0000.
Result<std::string> checked_native_path(std::string_view path);

struct FileInfo {
  bool is_regular = false;
  bool is_directory = false;
  uint64_t size = 0;
  uint32_t mode = 0;  // permission bits
};

// Metadata of the path, links followed.
Result<FileInfo> file_info(std::string_view path);
bool is_regular_file(std::string_view path);

// A regular file (links followed) open for reading. A path that names anything else is refused
// from its metadata before it is opened, so that opening cannot block (a FIFO) or act on a
// device; the open descriptor is checked again, in case the path changed in between.
class ReadableFile {
 public:
  static Result<ReadableFile> open(std::string_view path);
  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&&) = delete;
  ~ReadableFile();

  // The size when the file was opened; no read goes beyond it.
  uint64_t size() const { return size_; }
  // Fills `out` from `offset` on; fewer bytes only where the file (or its size) ends.
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> out) const;
  // The whole file into `out`, whose capacity is reused.
  Result<void> read_all(std::vector<uint8_t>& out) const;
  int descriptor() const { return fd_; }

 private:
  friend class DirListing;
  static Result<ReadableFile> from_descriptor(int fd);  // takes the descriptor over
  ReadableFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The whole file. The second form reuses `out`'s capacity, so a thread that reads many files
// keeps one buffer.
Result<std::vector<uint8_t>> read_file(std::string_view path);
Result<void> read_file_into(std::string_view path, std::vector<uint8_t>& out);
// Creates the folder and every missing folder above it; an existing folder is no error.
Result<void> create_dir_all(std::string_view path);

// Creates an empty file that must not exist yet (fails with "File exists (os error 17)" when it
// does). The check and the creation are one step for every process and thread.
Result<void> create_new_file(std::string_view path);

// The same as a code: 0 when created, else the errno of the failure (EEXIST when something is
// there already, ENOENT when the folder is missing, EINVAL for a path that holds U+0000).
int create_new_file_code(std::string_view path);

Result<void> remove_file(std::string_view path);

// A file written in full before it appears. The bytes go to an unnamed file (O_TMPFILE) in the
// folder where the result will live, so that a process killed half-way leaves nothing behind;
// a file system without unnamed files gets a hidden ".tessera-<16 hex digits>.tmp" instead.
//
// create() replaces the target when committed. A target that is a symbolic link is written
// through: the link's target (the end of the chain) is replaced and the link stays a link; the
// end of the chain must be a regular file or nothing ("Not a regular file" otherwise). An
// existing target's permission bits are kept. A commit that replaces a file flushes the new
// bytes to the disk before the rename and the folder after it, so that a power cut leaves the
// old file or the new one on every file system; a new file is not flushed (nothing is lost
// when it is).
//
// create_new() never replaces anything: commit_new() gives the finished file a name that
// nothing holds, the check and the naming being one step for every process and thread (a name
// held by anything, a dangling link included, counts as held).
class AtomicFile {
 public:
  static Result<AtomicFile> create(std::string_view target);
  static Result<AtomicFile> create_new(std::string_view first_name);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();  // not committed: nothing stays

  Result<void> write(std::span<const uint8_t> bytes);
  // The written file takes the target's place (create()).
  Result<void> commit();
  // The written file under `name`, which must lie in the folder of the first name (create_new()):
  // true once it is there; false when something holds the name, and the file waits for another
  // one; a failure for anything else, and the file is gone.
  Result<bool> commit_new(std::string_view name);

 private:
  AtomicFile(int fd, std::string folder, std::string target, std::string temp, bool replaces)
      : fd_(fd),
        folder_(std::move(folder)),
        target_(std::move(target)),
        temp_(std::move(temp)),
        replaces_(replaces) {}
  void discard();
  Result<void> close_fd();
  int fd_ = -1;
  std::string folder_;  // where the file lives (native)
  std::string target_;  // create(): the file replaced (native, links resolved); create_new(): the
                        // first name
  std::string temp_;    // the hidden named temporary, when the file system has no unnamed files
  bool replaces_ = false;  // create() of a target that exists
};

Result<void> write_file_atomic(std::string_view path, std::span<const uint8_t> bytes);

// Removes what killed runs of this program left in `folder`: its hidden temporaries
// (".tessera-<16 hex digits>.tmp", nothing else), each only when it is a regular file of this
// user with one link that nobody has touched for ten minutes, so that nothing a live writer
// still uses goes. Each folder is looked at once per process, so calling this before every
// write costs one set look-up.
void sweep_leftovers(std::string_view folder);

// One open folder listing; closed when it goes out of scope.
class DirListing {
 public:
  enum class Kind : uint8_t { Regular, Directory, Link, Other, Unknown };
  struct Entry {
    std::string name;           // the entry's file name as the file system gives it
    Kind kind = Kind::Unknown;  // as the listing tells it, links not followed
  };
  static Result<DirListing> open(std::string_view folder);
  DirListing(DirListing&& other) noexcept;
  DirListing& operator=(DirListing&&) = delete;
  ~DirListing();

  // The next entry (never "." or ".."), an error for an entry that could not be read, or none
  // at the end of the listing.
  std::optional<Result<Entry>> next();
  void close();

  // An entry of this listing, while it is open, as ReadableFile::open opens a path (links
  // followed, regular files only), without looking the folder up again. A regular entry costs
  // one open and one fstat.
  Result<ReadableFile> open_entry(const Entry& entry) const;

 private:
  explicit DirListing(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  // DIR*
};

}  // namespace tessera::platform
