// Encoders whose output grows through a callback of a C library: running out of memory there
// fails the encode with its text and never throws through the library.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "imaging/io.h"

using namespace tessera::imaging;

namespace {

size_t virtual_size() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * size_t(sysconf(_SC_PAGESIZE));
}

// Runs `format`'s encoder on noise in a child whose address space leaves `headroom` bytes per
// pixel beyond what it holds already: 0 when the encode failed with a text, 1 when it worked,
// else the child's wait status (ended by a signal: something was thrown through C code).
int encode_with_little_memory(Format format, double headroom) {
  pid_t pid = fork();
  if (pid == 0) {
    const uint32_t w = 512, h = 512;
    Image image(w, h, ColorType::Rgba8);
    uint32_t x = 1;
    for (auto& b : image.bytes()) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    for (size_t i = 3; i < image.bytes().size(); i += 4) image.bytes()[i] = 255;
    struct rlimit limit = {virtual_size() + size_t(headroom * w * h), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    auto bytes = encode_image(image, format);
    _exit(bytes ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace

TEST(WriterFaults, RunningOutOfMemoryWhileTheOutputGrowsFailsTheEncode) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator does not run under an address-space limit";
#else
  // Noise does not compress: each output needs about a byte a pixel or more. With half a byte a
  // pixel beyond what the child holds, the output cannot grow to its size, and the encode must
  // fail with a text (not end the child by an exception thrown through the C library's
  // callback); with far more, the same encode under the same limit succeeds.
  for (Format format : {Format::Gif, Format::Bmp, Format::Tga, Format::Tiff}) {
    SCOPED_TRACE(codec_for(format).name);
    EXPECT_EQ(encode_with_little_memory(format, 0.5), 0);
    EXPECT_EQ(encode_with_little_memory(format, 64.0), 1);
  }
#endif
}
