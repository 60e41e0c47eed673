/*
 * Defines the fault switches and counters declared in fault_injection.h, and replaces open and
 * fsync for the test binary. Each replacement looks up the next definition with dlsym(RTLD_NEXT)
 * once, then forwards to it unless a switch asks for a failure.
 */
#include "fault_injection.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>

namespace tessera::platform::faults {
// Atomic, so a test can set and read them while the layer calls open and fsync from other threads;
// all start off or at zero.
std::atomic<bool> refuse_unnamed_files{false};
std::atomic<int> unnamed_refused{0};
std::atomic<int> fsync_error{0};
std::atomic<int> files_flushed{0}, folders_flushed{0};
}  // namespace tessera::platform::faults

namespace faults = tessera::platform::faults;

extern "C" int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  // A function-local static, so the lookup runs once and its initialization is thread-safe.
  static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  // A mode argument is only passed with O_CREAT or O_TMPFILE; reading one otherwise would take a
  // value the caller never gave.
  if (flags & (O_CREAT | __O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  // O_TMPFILE includes the O_DIRECTORY bit, so every bit must be present; __O_TMPFILE alone does
  // not match.
  if ((flags & O_TMPFILE) == O_TMPFILE && faults::refuse_unnamed_files) {
    ++faults::unnamed_refused;
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(path, flags, mode);
}

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  struct stat st;
  // Counting happens before the injected error, so failing calls are counted too; if fstat fails,
  // the call is not counted.
  if (fstat(fd, &st) == 0)
    ++(S_ISDIR(st.st_mode) ? faults::folders_flushed : faults::files_flushed);
  if (int err = faults::fsync_error.load()) {
    errno = err;
    return -1;
  }
  return real(fd);
}
