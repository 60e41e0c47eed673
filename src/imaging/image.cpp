#include "imaging/image.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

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

// Buffers larger than this are never kept: one huge image must not stay resident.
constexpr size_t kKeepUpTo = size_t(512) << 20;

struct Spare {
  uint8_t* p;
  size_t len;
};

// Each thread keeps the mappings it released itself: its next task asks for about the same
// sizes, and the keep then holds one buffer per image a task has at once, per thread.
constexpr size_t kPerThread = 1;

struct ThreadSpares {
  std::mutex mutex;  // taken by its own thread, and by the scope that ends
  std::vector<Spare> kept;
  Spare scratch{nullptr, 0};  // reusable_buffer's
  ThreadSpares();
  ~ThreadSpares();
};

// Every thread's keep, and the number of open scopes.
struct Registry {
  std::mutex mutex;
  int scopes = 0;
  std::vector<ThreadSpares*> threads;
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may end during exit
  return *r;
}

ThreadSpares::ThreadSpares() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.threads.push_back(this);
}

ThreadSpares::~ThreadSpares() {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.threads, this);
  }
  for (const auto& spare : kept) munmap(spare.p, spare.len);
  if (scratch.p) munmap(scratch.p, scratch.len);
}

ThreadSpares& own_spares() {
  thread_local ThreadSpares spares;
  return spares;
}

// A kept mapping for n bytes, taken out of this thread's keep: the smallest of at least n
// bytes and at most twice that (a far larger one would pin memory this image does not use);
// null when none fits. A miss gives the largest kept mapping that is too small back to the
// system, since the fresh mapping of this request takes its place.
uint8_t* take_spare(size_t n, size_t& mapped) {
  ThreadSpares& s = own_spares();
  uint8_t* evict = nullptr;
  size_t evict_len = 0;
  {
    std::lock_guard lock(s.mutex);
    if (s.kept.empty()) return nullptr;
    auto best = s.kept.end(), small = s.kept.end();
    for (auto it = s.kept.begin(); it != s.kept.end(); ++it) {
      if (it->len >= n && it->len / 2 <= n && (best == s.kept.end() || it->len < best->len))
        best = it;
      if (it->len < n && (small == s.kept.end() || it->len > small->len)) small = it;
    }
    if (best != s.kept.end()) {
      uint8_t* p = best->p;
      mapped = best->len;
      s.kept.erase(best);
      return p;
    }
    if (small != s.kept.end()) {
      evict = small->p;
      evict_len = small->len;
      s.kept.erase(small);
    }
  }
  if (evict) munmap(evict, evict_len);
  return nullptr;
}

// Keeps a released mapping while a scope is open and this thread has room; false: unmap it.
bool keep_spare(uint8_t* p, size_t len) {
  if (len > kKeepUpTo) return false;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.scopes == 0) return false;
  }
  ThreadSpares& s = own_spares();
  std::lock_guard lock(s.mutex);
  if (s.kept.size() >= kPerThread) return false;
  s.kept.push_back({p, len});
  return true;
}

// A mapping of at least n bytes aligned to a huge page, with huge pages asked for. The kernel
// overcommits, so a mapping far beyond what the machine holds would succeed and the process be
// killed while writing it: a buffer of 1 GiB or more must fit in the memory still available.
uint8_t* map_pixels(size_t n, size_t& mapped) {
  if (uint8_t* p = take_spare(n, mapped)) return p;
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
  if (mapped) {
    if (!keep_spare(p, mapped)) munmap(p, mapped);
  } else {
    delete[] p;
  }
}

uint8_t* reusable_buffer(size_t n) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.scopes == 0 || n > kKeepUpTo) return nullptr;
  }
  ThreadSpares& s = own_spares();
  std::lock_guard lock(s.mutex);
  if (s.scratch.len >= n) return s.scratch.p;
  if (s.scratch.p) munmap(s.scratch.p, s.scratch.len);
  s.scratch = {nullptr, 0};
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  s.scratch = {static_cast<uint8_t*>(p), n};
  return s.scratch.p;
}

PixelReuse::PixelReuse() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.scopes;
}

PixelReuse::~PixelReuse() {
  Registry& r = registry();
  std::vector<Spare> release;
  {
    std::lock_guard lock(r.mutex);
    if (--r.scopes != 0) return;
    for (ThreadSpares* t : r.threads) {
      std::lock_guard own(t->mutex);
      release.insert(release.end(), t->kept.begin(), t->kept.end());
      t->kept.clear();
      if (t->scratch.p) release.push_back(t->scratch);
      t->scratch = {nullptr, 0};
    }
  }
  for (const auto& spare : release) munmap(spare.p, spare.len);
#ifdef __GLIBC__
  malloc_trim(0);  // and what the heap holds free after the run (encoder outputs, file buffers)
#endif
}

size_t PixelReuse::capacity() {
  return kPerThread;
}

namespace {
// The bytes the threads keep in their spares and, with `scratch`, in their reusable buffers.
size_t kept_bytes(bool scratch) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  size_t n = 0;
  for (ThreadSpares* t : r.threads) {
    std::lock_guard own(t->mutex);
    for (const auto& spare : t->kept) n += spare.len;
    if (scratch) n += t->scratch.len;
  }
  return n;
}
}  // namespace

size_t PixelReuse::spare_bytes() {
  return kept_bytes(false);
}

size_t PixelReuse::idle_bytes() {
  return kept_bytes(true);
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
