#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <unordered_set>

#include "platform/os_error.h"

namespace tessera::platform {
namespace {

std::unexpected<std::string> os_fail(int code) {
  return fail(os_error_text(code));
}

// Closes a descriptor on every path out of a function.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

int open_native(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Opening for reading: a FIFO must not block the open, and a terminal must not become ours.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The refusal for metadata that is not a regular file's; none for a regular file.
std::optional<std::string> not_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return os_error_text(EISDIR);
  return std::string(kNotRegularText);
}

Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    bytes = bytes.subspan(size_t(n));
  }
  return {};
}

// The folder part of a native path ("." when there is none).
std::string native_folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool native_is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent of a native path, trailing separators ignored; empty for a bare name or a root.
std::string native_parent(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.find_last_of('/', end - 1);
  if (slash == std::string::npos) return "";
  size_t p = slash;
  while (p > 0 && path[p - 1] == '/') --p;
  return p == 0 ? "/" : path.substr(0, p);
}

Result<void> create_dir_all_native(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (native_is_dir(path)) return {};
    return os_fail(err);
  }
  std::string up = native_parent(path);
  if (up == path) return os_fail(err);
  if (auto r = create_dir_all_native(up); !r) return r;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  if (native_is_dir(path)) return {};
  return os_fail(err);
}

std::string random_suffix() {
  thread_local std::mt19937_64 gen{std::random_device{}() ^ (uint64_t(::getpid()) << 32)};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(gen()));
  return text;
}

constexpr std::string_view kTempPrefix = ".tessera-", kTempSuffix = ".tmp";

std::string temp_name_in(const std::string& folder) {
  return folder + "/" + std::string(kTempPrefix) + random_suffix() + std::string(kTempSuffix);
}

// A hidden temporary's name: the prefix, 16 lower-case hex digits, the suffix.
bool is_temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + 16 + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  for (char c : name.substr(kTempPrefix.size(), 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A write beyond the file size limit fails with EFBIG instead of ending the process. Asked
// before every output (one system call), so that a disposition reset since still counts.
void ignore_file_size_signal() {
  struct sigaction current {};
  if (::sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
    ::signal(SIGXFSZ, SIG_IGN);
}

// Whether an unnamed file can be given a name: through its /proc/self/fd link, the one way
// that needs no privilege. Asked each time (one system call): /proc can come and go.
bool can_link_unnamed() {
  return ::access("/proc/self/fd", X_OK) == 0;
}

// An unnamed file in `folder`, or -1 with errno set. EOPNOTSUPP, EISDIR or EINVAL: the file
// system (or kernel) has none.
int open_unnamed(const std::string& folder) {
  if (!can_link_unnamed()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return open_native(folder, O_TMPFILE | O_WRONLY, 0666);
}

bool no_unnamed_files(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// A new output file in `folder`: unnamed where the file system has such files, else a hidden
// temporary whose name goes to `temp`.
Result<int> open_output_in(const std::string& folder, std::string& temp) {
  if (int fd = open_unnamed(folder); fd >= 0) return fd;
  if (!no_unnamed_files(errno)) return os_fail(errno);
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = temp_name_in(folder);
    if (int fd = open_native(temp, O_WRONLY | O_CREAT | O_EXCL, 0666); fd >= 0) return fd;
    if (errno != EEXIST) return os_fail(errno);
  }
  return os_fail(EEXIST);
}

// Gives the unnamed file `fd` the name `path`: 0, or the errno (EEXIST when the name is held).
int link_unnamed(int fd, const std::string& path) {
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// Renames `from` to `to` unless `to` exists: 0, or the errno (EEXIST when it does).
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // No such rename here: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// The end of the chain of symbolic links at `path` (the path itself when it is no link, or
// when nothing is there). Links inside the folder part are left to the OS.
Result<std::string> resolve_final_link(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;  // created there (a dangling link's target included)
      return os_fail(errno);
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::vector<char> text(size_t(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    while (true) {
      n = ::readlink(path.c_str(), text.data(), text.size());
      if (n < 0) return os_fail(errno);
      if (size_t(n) < text.size()) break;
      text.resize(text.size() * 2);
    }
    std::string target(text.data(), size_t(n));
    if (target.empty()) return os_fail(ENOENT);
    if (target[0] == '/') {
      path = std::move(target);
    } else {
      const size_t slash = path.find_last_of('/');
      path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
  }
  return os_fail(ELOOP);
}

}  // namespace

std::string native_path(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

Result<std::string> checked_native_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(std::string(kNulInPathText));
  return native_path(path);
}

Result<FileInfo> file_info(std::string_view path) {
  auto native = checked_native_path(path);
  if (!native) return fail(native.error());
  struct stat st;
  if (::stat(native->c_str(), &st) != 0) return os_fail(errno);
  FileInfo info;
  info.is_regular = S_ISREG(st.st_mode);
  info.is_directory = S_ISDIR(st.st_mode);
  info.size = uint64_t(st.st_size);
  info.mode = uint32_t(st.st_mode & 07777);
  return info;
}

bool is_regular_file(std::string_view path) {
  auto info = file_info(path);
  return info && info->is_regular;
}

// ---- reading -------------------------------------------------------------------------

Result<ReadableFile> ReadableFile::open(std::string_view path) {
  auto native = checked_native_path(path);
  if (!native) return fail(native.error());
  struct stat st;
  if (::stat(native->c_str(), &st) != 0) return os_fail(errno);
  if (auto refused = not_regular(st)) return fail(*refused);
  int fd = open_native(*native, kReadFlags);
  if (fd < 0) return os_fail(errno);
  return from_descriptor(fd);
}

Result<ReadableFile> ReadableFile::from_descriptor(int fd) {
  Fd owner(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_fail(errno);
  if (auto refused = not_regular(st)) return fail(*refused);
  return ReadableFile(owner.release(), st.st_size > 0 ? uint64_t(st.st_size) : 0);
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> ReadableFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= size_) return size_t{0};
  if (out.size() > size_ - offset) out = out.first(size_t(size_ - offset));
  size_t used = 0;
  while (used < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + used, out.size() - used, off_t(offset + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;  // the file shrank
    used += size_t(n);
  }
  return used;
}

Result<void> ReadableFile::read_all(std::vector<uint8_t>& out) const {
  if (size_ > SIZE_MAX / 2) return os_fail(EFBIG);
  out.resize(size_t(size_));
  auto n = read_at(0, out);
  if (!n) {
    out.clear();
    return fail(n.error());
  }
  out.resize(*n);
  return {};
}

Result<void> read_file_into(std::string_view path, std::vector<uint8_t>& out) {
  auto file = ReadableFile::open(path);
  if (!file) return fail(file.error());
  return file->read_all(out);
}

Result<std::vector<uint8_t>> read_file(std::string_view path) {
  std::vector<uint8_t> out;
  if (auto r = read_file_into(path, out); !r) return std::unexpected(r.error());
  return out;
}

// ---- folders and plain files -----------------------------------------------------------

Result<void> create_dir_all(std::string_view path) {
  auto native = checked_native_path(path);
  if (!native) return fail(native.error());
  return create_dir_all_native(*native);
}

Result<void> create_new_file(std::string_view path) {
  int code = create_new_file_code(path);
  if (code == EINVAL && path.find('\0') != std::string_view::npos)
    return fail(std::string(kNulInPathText));
  if (code != 0) return os_fail(code);
  return {};
}

int create_new_file_code(std::string_view path) {
  auto native = checked_native_path(path);
  if (!native) return EINVAL;
  Fd fd(open_native(*native, O_WRONLY | O_CREAT | O_EXCL, 0666));
  return fd.fd < 0 ? errno : 0;
}

Result<void> remove_file(std::string_view path) {
  auto native = checked_native_path(path);
  if (!native) return fail(native.error());
  if (::unlink(native->c_str()) != 0) return os_fail(errno);
  return {};
}

// ---- writing -------------------------------------------------------------------------

Result<AtomicFile> AtomicFile::create(std::string_view target) {
  ignore_file_size_signal();
  auto native = checked_native_path(target);
  if (!native) return fail(native.error());
  auto resolved = resolve_final_link(*native);
  if (!resolved) return fail(resolved.error());
  // Only a regular file is replaced: a rename over a device, a FIFO or a socket would put a
  // file in its place (as root, /dev/null itself).
  struct stat st;
  const bool exists = ::stat(resolved->c_str(), &st) == 0;
  if (exists)
    if (auto refused = not_regular(st)) return fail(*refused);
  std::string folder = native_folder_of(*resolved);
  sweep_leftovers(folder);

  std::string temp;
  auto opened = open_output_in(folder, temp);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  if (exists) (void)::fchmod(fd, st.st_mode & 07777);
  return AtomicFile(fd, std::move(folder), std::move(*resolved), std::move(temp), exists);
}

Result<AtomicFile> AtomicFile::create_new(std::string_view first_name) {
  ignore_file_size_signal();
  auto native = checked_native_path(first_name);
  if (!native) return fail(native.error());
  std::string folder = native_folder_of(*native);
  sweep_leftovers(folder);
  std::string temp;
  auto opened = open_output_in(folder, temp);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  return AtomicFile(fd, std::move(folder), std::string(first_name), std::move(temp), false);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(other.fd_),
      folder_(std::move(other.folder_)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      replaces_(other.replaces_) {
  other.fd_ = -1;
  other.temp_.clear();
}

AtomicFile::~AtomicFile() {
  discard();
}

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Result<void> AtomicFile::close_fd() {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return os_fail(errno);
  return {};
}

Result<void> AtomicFile::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return os_fail(EBADF);
  auto r = write_all(fd_, bytes);
  if (!r) discard();
  return r;
}

Result<void> AtomicFile::commit() {
  if (fd_ < 0) return os_fail(EBADF);
  // Without the flush, a file system that does not order a rename after the data it names
  // could hold neither file after a power cut. A failed flush (a full disk or a failing device
  // found only now) leaves the old file.
  if (replaces_ && ::fsync(fd_) != 0) {
    const int err = errno;
    discard();
    return os_fail(err);
  }
  if (temp_.empty()) {
    // An unnamed file needs a name before it can be renamed over the target; the name lives
    // only until the rename.
    for (int attempt = 0; attempt < 16 && temp_.empty(); ++attempt) {
      std::string name = temp_name_in(folder_);
      int err = link_unnamed(fd_, name);
      if (err == 0) {
        temp_ = std::move(name);
      } else if (err != EEXIST) {
        discard();
        return os_fail(err);
      }
    }
    if (temp_.empty()) {
      discard();
      return os_fail(EEXIST);
    }
  }
  // A failed close can mean lost bytes: the target is replaced only after a clean one.
  if (auto closed = close_fd(); !closed) {
    discard();
    return closed;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    discard();
    return os_fail(err);
  }
  temp_.clear();
  if (replaces_) {
    // The rename itself lasts once the folder is flushed. The result is in place by now: a
    // failure here cannot be undone and is not reported.
    Fd dir(open_native(folder_, O_RDONLY | O_DIRECTORY));
    if (dir.fd >= 0) (void)::fsync(dir.fd);
  }
  return {};
}

Result<bool> AtomicFile::commit_new(std::string_view name) {
  if (fd_ < 0 && temp_.empty()) return os_fail(EBADF);
  auto native = checked_native_path(name);
  if (!native) {
    discard();
    return fail(native.error());
  }
  // The named temporary is closed before it takes a name; an unnamed file after, and a failed
  // close then takes the name back.
  if (!temp_.empty() && fd_ >= 0) {
    if (auto closed = close_fd(); !closed) {
      discard();
      return fail(closed.error());
    }
  }
  const int err = temp_.empty() ? link_unnamed(fd_, *native) : rename_no_replace(temp_, *native);
  if (err == EEXIST) return false;
  if (err != 0) {
    discard();
    return os_fail(err);
  }
  if (temp_.empty()) {
    if (auto closed = close_fd(); !closed) {
      ::unlink(native->c_str());
      return fail(closed.error());
    }
  }
  temp_.clear();
  return true;
}

Result<void> write_file_atomic(std::string_view path, std::span<const uint8_t> bytes) {
  auto file = AtomicFile::create(path);
  if (!file) return std::unexpected(file.error());
  if (auto r = file->write(bytes); !r) return r;
  return file->commit();
}

void sweep_leftovers(std::string_view folder) {
  auto native = checked_native_path(folder.empty() ? std::string_view(".") : folder);
  if (!native) return;
  static std::mutex mutex;
  static std::unordered_set<std::string> swept;
  {
    std::lock_guard lock(mutex);
    if (swept.count(*native)) return;
  }
  // A folder that cannot be opened (not made yet) is looked at again next time.
  DIR* dir = ::opendir(native->c_str());
  if (!dir) return;
  {
    std::lock_guard lock(mutex);
    if (!swept.insert(*native).second) {
      ::closedir(dir);
      return;
    }
  }
  const int dfd = ::dirfd(dir);
  const uid_t uid = ::geteuid();
  const time_t stale_before = ::time(nullptr) - 10 * 60;
  while (dirent* e = ::readdir(dir)) {
    if (!is_temp_name(e->d_name)) continue;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != uid) continue;
    if (st.st_mtime > stale_before) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(dir);
}

// ---- listings ------------------------------------------------------------------------

Result<DirListing> DirListing::open(std::string_view folder) {
  auto native = checked_native_path(folder);
  if (!native) return fail(native.error());
  DIR* dir = ::opendir(native->c_str());
  if (!dir) return os_fail(errno);
  return DirListing(dir);
}

DirListing::DirListing(DirListing&& other) noexcept : dir_(other.dir_) {
  other.dir_ = nullptr;
}

DirListing::~DirListing() {
  close();
}

void DirListing::close() {
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
  dir_ = nullptr;
}

std::optional<Result<DirListing::Entry>> DirListing::next() {
  while (dir_) {
    errno = 0;
    dirent* e = ::readdir(static_cast<DIR*>(dir_));
    if (!e) {
      int err = errno;
      close();  // an error ends the listing as well
      if (err != 0) return Result<Entry>(os_fail(err));
      return std::nullopt;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Kind kind;
    switch (e->d_type) {
      case DT_REG:
        kind = Kind::Regular;
        break;
      case DT_DIR:
        kind = Kind::Directory;
        break;
      case DT_LNK:
        kind = Kind::Link;
        break;
      case DT_UNKNOWN:
        kind = Kind::Unknown;
        break;
      default:
        kind = Kind::Other;
        break;
    }
    return Result<Entry>(Entry{std::string(name), kind});
  }
  return std::nullopt;
}

Result<ReadableFile> DirListing::open_entry(const Entry& entry) const {
  if (!dir_) return os_fail(EBADF);
  if (entry.name.find('\0') != std::string::npos) return fail(std::string(kNulInPathText));
  if (entry.kind == Kind::Directory) return os_fail(EISDIR);
  if (entry.kind == Kind::Other) return fail(std::string(kNotRegularText));
  const int dfd = ::dirfd(static_cast<DIR*>(dir_));
  if (entry.kind != Kind::Regular) {
    // A link or an entry of unknown kind: what it names is checked before it is opened.
    struct stat st;
    if (::fstatat(dfd, entry.name.c_str(), &st, 0) != 0) return os_fail(errno);
    if (auto refused = not_regular(st)) return fail(*refused);
  }
  int fd;
  do fd = ::openat(dfd, entry.name.c_str(), kReadFlags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_fail(errno);
  return ReadableFile::from_descriptor(fd);
}

}  // namespace tessera::platform
