#include "imaging/image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace tessera::imaging {

const char* color_type_name(ColorType t) {
  switch (t) {
    case ColorType::L8:
      return "8-bit grey";
    case ColorType::La8:
      return "8-bit grey with alpha";
    case ColorType::Rgb8:
      return "8-bit RGB";
    case ColorType::Rgba8:
      return "8-bit RGBA";
    case ColorType::L16:
      return "16-bit grey";
    case ColorType::La16:
      return "16-bit grey with alpha";
    case ColorType::Rgb16:
      return "16-bit RGB";
    case ColorType::Rgba16:
      return "16-bit RGBA";
    case ColorType::Rgb32F:
      return "32-bit float RGB";
    case ColorType::Rgba32F:
      return "32-bit float RGBA";
  }
  return "unknown colour type";
}

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kMapFrom = size_t(4) << 20;  // smaller buffers come from the heap

constexpr size_t kCheckFrom = size_t(1) << 30;

// Memory the system could still give without swapping, from /proc/meminfo; 0 when unknown.
uint64_t available_memory() {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
  std::fclose(f);
  return uint64_t(kib) * 1024;
}

// A mapping of at least n bytes aligned to a huge page, with huge pages asked for. The kernel
// overcommits, so a mapping far beyond what the machine holds would succeed and the process be
// killed while writing it: a buffer of 1 GiB or more must fit in the memory still available.
uint8_t* map_pixels(size_t n, size_t& mapped) {
  if (n >= kCheckFrom) {
    uint64_t avail = available_memory();
    if (avail != 0 && n > avail) throw std::bad_alloc();
  }
  size_t len = (n + kHugePage - 1) / kHugePage * kHugePage;
  if (len < n) throw std::bad_alloc();
  void* raw =
      mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto base = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > base) munmap(raw, aligned - base);
  if (uintptr_t tail = base + len + kHugePage - (aligned + len))
    munmap(reinterpret_cast<void*>(aligned + len), tail);
  madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
  mapped = len;
  return reinterpret_cast<uint8_t*>(aligned);
}
}  // namespace

void PixelFree::operator()(uint8_t* p) const {
  if (mapped)
    munmap(p, mapped);
  else
    delete[] p;
}

Image::Image(uint32_t width, uint32_t height, ColorType type)
    : width_(width), height_(height), type_(type) {
  // Sides of 32 bits can ask for more than 64 bits of bytes.
  if (height != 0 && row_bytes() > SIZE_MAX / height) throw std::bad_alloc();
  size_t n = size_bytes();
  if (n >= kMapFrom) {
    size_t mapped = 0;
    uint8_t* p = map_pixels(n, mapped);
    data_ = std::unique_ptr<uint8_t[], PixelFree>(p, PixelFree{mapped});
  } else if (n) {
    data_.reset(new uint8_t[n]);  // std::bad_alloc is caught at the decoder boundary
  }
}

Image Image::clone() const {
  Image copy(width_, height_, type_);
  if (size_bytes()) std::memcpy(copy.data(), data(), size_bytes());
  return copy;
}

}  // namespace tessera::imaging
