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
  // Enough room for the encoders' working copies of a quarter megapixel, not for all of their
  // output too.
  for (Format format : {Format::Gif, Format::Bmp, Format::Tga, Format::Tiff}) {
    SCOPED_TRACE(codec_for(format).name);
    for (double headroom : {1.5, 3.0}) {
      const int outcome = encode_with_little_memory(format, headroom);
      EXPECT_TRUE(outcome == 0 || outcome == 1) << "headroom " << headroom << ": " << outcome;
    }
  }
#endif
}
