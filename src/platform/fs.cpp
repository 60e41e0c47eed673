#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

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
};

int open_native(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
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

Result<void> read_fd(int fd, std::vector<uint8_t>& out) {
  struct stat st;
  size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) expected = size_t(st.st_size);
  // One byte beyond the expected size shows the end of the file without a second pass.
  out.resize(expected + 1);
  size_t used = 0;
  while (true) {
    if (used == out.size()) out.resize(out.size() * 2 + 65536);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      out.clear();
      return os_fail(err);
    }
    if (n == 0) break;
    used += size_t(n);
  }
  out.resize(used);
  return {};
}

// The folder part of a native path for the temporary file ("." when there is none).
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

}  // namespace

std::string native_path(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

Result<FileInfo> file_info(std::string_view path) {
  struct stat st;
  if (::stat(native_path(path).c_str(), &st) != 0) return os_fail(errno);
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

Result<void> read_file_into(std::string_view path, std::vector<uint8_t>& out) {
  Fd fd(open_native(native_path(path), O_RDONLY));
  if (fd.fd < 0) return os_fail(errno);
  return read_fd(fd.fd, out);
}

Result<std::vector<uint8_t>> read_file(std::string_view path) {
  std::vector<uint8_t> out;
  if (auto r = read_file_into(path, out); !r) return std::unexpected(r.error());
  return out;
}

Result<std::vector<uint8_t>> read_file_head(std::string_view path, size_t limit) {
  Fd fd(open_native(native_path(path), O_RDONLY));
  if (fd.fd < 0) return os_fail(errno);
  std::vector<uint8_t> out(limit);
  size_t used = 0;
  while (used < limit) {
    ssize_t n = ::read(fd.fd, out.data() + used, limit - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    used += size_t(n);
  }
  out.resize(used);
  return out;
}

Result<MappedFile> MappedFile::open(std::string_view path) {
  Fd fd(open_native(native_path(path), O_RDONLY));
  if (fd.fd < 0) return os_fail(errno);
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return os_fail(errno);
  if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  if (st.st_size <= 0) return MappedFile(nullptr, 0);
  void* data = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd.fd, 0);
  if (data == MAP_FAILED) return os_fail(errno);
  return MappedFile(data, size_t(st.st_size));
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

Result<void> create_dir_all(std::string_view path) {
  return create_dir_all_native(native_path(path));
}

Result<void> create_new_file(std::string_view path) {
  Fd fd(open_native(native_path(path), O_WRONLY | O_CREAT | O_EXCL, 0666));
  if (fd.fd < 0) return os_fail(errno);
  return {};
}

int create_new_file_code(std::string_view path) {
  Fd fd(open_native(native_path(path), O_WRONLY | O_CREAT | O_EXCL, 0666));
  return fd.fd < 0 ? errno : 0;
}

Result<void> remove_file(std::string_view path) {
  if (::unlink(native_path(path).c_str()) != 0) return os_fail(errno);
  return {};
}

Result<AtomicFile> AtomicFile::create(std::string_view target) {
  std::string native = native_path(target);
  std::string folder = native_folder_of(native);
  struct stat st;
  bool exists = ::stat(native.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = folder + "/.tessera-" + random_suffix() + ".tmp";
    int fd = open_native(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return os_fail(errno);
    }
    if (exists) (void)::fchmod(fd, st.st_mode & 07777);
    return AtomicFile(fd, std::move(native), std::move(temp));
  }
  return os_fail(EEXIST);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(other.fd_), target_(std::move(other.target_)), temp_(std::move(other.temp_)) {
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

Result<void> AtomicFile::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return os_fail(EBADF);
  auto r = write_all(fd_, bytes);
  if (!r) discard();
  return r;
}

Result<void> AtomicFile::commit() {
  if (fd_ < 0) return os_fail(EBADF);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int err = errno;
    discard();
    return os_fail(err);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    discard();
    return os_fail(err);
  }
  temp_.clear();
  return {};
}

Result<void> write_file_atomic(std::string_view path, std::span<const uint8_t> bytes) {
  auto file = AtomicFile::create(path);
  if (!file) return std::unexpected(file.error());
  if (auto r = file->write(bytes); !r) return r;
  return file->commit();
}

Result<DirListing> DirListing::open(std::string_view folder) {
  DIR* dir = ::opendir(native_path(folder).c_str());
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
    return Result<Entry>(Entry{std::string(name)});
  }
  return std::nullopt;
}

}  // namespace tessera::platform
