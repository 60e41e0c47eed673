#pragma once
// Faults of the system calls that the file layer makes, switched on by a test. The test binary's
// own open and fsync come before the C library's, so they see every call of the layer.
#include <atomic>

namespace tessera::platform::faults {

// open() of an unnamed file (O_TMPFILE) fails with EOPNOTSUPP, as on a file system without
// unnamed files; `unnamed_refused` counts the refusals.
extern std::atomic<bool> refuse_unnamed_files;
extern std::atomic<int> unnamed_refused;

// fsync() fails with this errno when not 0; the calls are counted by the kind of file flushed.
extern std::atomic<int> fsync_error;
extern std::atomic<int> files_flushed, folders_flushed;

}  // namespace tessera::platform::faults
