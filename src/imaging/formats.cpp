/*
 * Recognises formats from leading bytes or a file extension, and keeps the process-wide memory
 * ledger that decodes claim from. take and give_back change the ledger's total under its mutex and
 * wake waiters through its condition variable. Thread-local variables record what each thread
 * holds and its innermost DecodeScope. A DecodeClaim draws from that scope's reserve when there is
 * one and from the ledger otherwise. A scope tops up its reserve through take and returns all of
 * it when destroyed, and claim_budget checks the pixel budget before making such a claim.
 */
#include "imaging/formats.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace tessera::imaging {
namespace {

// The magic length comes from strlen, so the magic cannot contain a zero byte; offset lets a
// signature start later in the header.
bool starts_with(std::span<const uint8_t> head, const char* magic, size_t offset = 0) {
  size_t n = std::strlen(magic);
  return head.size() >= offset + n && std::memcmp(head.data() + offset, magic, n) == 0;
}

bool starts_with_bytes(std::span<const uint8_t> head, std::initializer_list<uint8_t> magic) {
  if (head.size() < magic.size()) return false;
  size_t i = 0;
  for (uint8_t b : magic)
    if (head[i++] != b) return false;
  return true;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

}  // namespace

std::optional<Format> format_from_content(std::span<const uint8_t> head) {
  // Every signature below fits within the first 16 bytes, so longer input is cut to keep the
  // checks bounded.
  if (head.size() > 16) head = head.first(16);
  if (starts_with_bytes(head, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Format::Png;
  if (starts_with_bytes(head, {0xFF, 0xD8, 0xFF})) return Format::Jpeg;
  if (starts_with(head, "GIF87a") || starts_with(head, "GIF89a")) return Format::Gif;
  if (starts_with(head, "RIFF") && starts_with(head, "WEBP", 8)) return Format::WebP;
  if (starts_with_bytes(head, {'I', 'I', 0x2A, 0x00}) ||
      starts_with_bytes(head, {'M', 'M', 0x00, 0x2A}))
    return Format::Tiff;
  if (starts_with(head, "BM")) return Format::Bmp;
  if (starts_with_bytes(head, {0x00, 0x00, 0x01, 0x00})) return Format::Ico;
  if (starts_with(head, "DDS ")) return Format::Dds;
  if (starts_with(head, "#?RADIANCE") || starts_with(head, "#?RGBE")) return Format::Hdr;
  if (starts_with_bytes(head, {0x76, 0x2F, 0x31, 0x01})) return Format::Exr;
  // PNM files start with 'P' followed by a digit from 1 to 7.
  if (head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') return Format::Pnm;
  if (starts_with(head, "farbfeld")) return Format::Farbfeld;
  if (starts_with(head, "qoif")) return Format::Qoi;
  // The brand of an ISO media file follows its four-byte box size, hence offset 4.
  if (starts_with(head, "ftypavif", 4) || starts_with(head, "ftypavis", 4)) return Format::Avif;
  return std::nullopt;  // TGA has no signature: only its extension names it
}

std::optional<Format> format_from_extension(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, Format>, 23> table{{
      {"png", Format::Png},   {"apng", Format::Png},  {"jpg", Format::Jpeg},
      {"jpeg", Format::Jpeg}, {"jfif", Format::Jpeg}, {"gif", Format::Gif},
      {"webp", Format::WebP}, {"tif", Format::Tiff},  {"tiff", Format::Tiff},
      {"bmp", Format::Bmp},   {"ico", Format::Ico},   {"tga", Format::Tga},
      {"dds", Format::Dds},   {"hdr", Format::Hdr},   {"exr", Format::Exr},
      {"pbm", Format::Pnm},   {"pam", Format::Pnm},   {"ppm", Format::Pnm},
      {"pgm", Format::Pnm},   {"pnm", Format::Pnm},   {"ff", Format::Farbfeld},
      {"avif", Format::Avif}, {"qoi", Format::Qoi},
  }};
  // No name in the table is longer than 4 letters, and the check also keeps the copy within
  // lower[4].
  if (ext.empty() || ext.size() > 4) return std::nullopt;
  char lower[4];
  for (size_t i = 0; i < ext.size(); ++i) lower[i] = ascii_lower(ext[i]);
  std::string_view key(lower, ext.size());
  for (const auto& [name, format] : table)
    if (name == key) return format;
  return std::nullopt;
}

namespace {

struct Ledger {
  std::mutex mutex;
  std::condition_variable room;
  uint64_t claimed = 0;
  int waiting = 0;
};
Ledger& ledger() {
  static Ledger* l = new Ledger;  // never destroyed: claims may end during exit
  return *l;
}
// 0 means no ceiling has been set, and decode_ceiling then falls back to the default.
std::atomic<uint64_t> ceiling_set{0};

// The ledger bytes this thread holds (its scopes' reserves and its claims outside any scope),
// and its innermost scope.
thread_local uint64_t thread_held = 0;
thread_local DecodeScope* thread_scope = nullptr;

// Takes bytes from the ledger. Waits for room only when this thread holds nothing and others
// hold claims. The pixel buffers that threads keep idle between the tasks of a bulk run
// (PixelReuse) are memory in use too, so they count against the ceiling beside the claims.
void take(uint64_t bytes) {
  if (!bytes) return;
  Ledger& l = ledger();
  std::unique_lock lock(l.mutex);
  auto room = [&] {
    // An empty ledger always admits, which is why a lone claim never waits. For example, with a
    // ceiling of 1000, 600 claimed and 100 idle, a request for 400 needs 1100 and waits.
    return l.claimed == 0 || l.claimed + PixelReuse::idle_bytes() + bytes <= decode_ceiling();
  };
  // A thread that already holds bytes takes beyond the ceiling instead of waiting, so it can never
  // wait on tasks that are waiting for it.
  if (thread_held == 0 && !room()) {
    ++l.waiting;
    l.room.wait(lock, room);
    --l.waiting;
  }
  l.claimed += bytes;
  // thread_held is thread-local, so only this thread reads or changes it.
  thread_held += bytes;
}

void give_back(uint64_t bytes) {
  if (!bytes) return;
  Ledger& l = ledger();
  {
    std::lock_guard lock(l.mutex);
    l.claimed -= bytes;
  }
  thread_held -= bytes;
  // Notifying after the lock is released; every waiter re-tests room against the new total.
  l.room.notify_all();
}

}  // namespace

uint64_t default_decode_ceiling() {
  static const uint64_t value = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    const uint64_t physical = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
    // sysconf failure gives 0 physical memory, leaving the floor of twice the 512 MiB budget, that
    // is 1 GiB.
    return std::max(physical / 2, 2 * kDecodeBudget);
  }();
  return value;
}

uint64_t decode_ceiling() {
  const uint64_t set = ceiling_set.load();
  return set ? set : default_decode_ceiling();
}

void set_decode_ceiling(uint64_t bytes) {
  ceiling_set.store(bytes);
  // Waiters are woken so they re-test room against the new ceiling.
  ledger().room.notify_all();
}

uint64_t decode_memory_claimed() {
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  return l.claimed;
}

int decode_claims_waiting() {
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  return l.waiting;
}

// Inside a scope the bytes come from its reserve and go back to it, because scope_ makes end
// return them to the scope rather than the ledger.
DecodeClaim::DecodeClaim(uint64_t bytes) {
  if (!bytes) return;
  if (thread_scope) {
    thread_scope->draw(bytes, 0);
    scope_ = thread_scope;
  } else {
    take(bytes);
  }
  bytes_ = bytes;
}

DecodeClaim& DecodeClaim::operator=(DecodeClaim&& other) noexcept {
  if (this != &other) {
    end();
    bytes_ = other.bytes_;
    kept_ = other.kept_;
    scope_ = other.scope_;
    // The source is left with zero bytes, so its own end gives nothing back twice.
    other.bytes_ = other.kept_ = 0;
  }
  return *this;
}

DecodeClaim::~DecodeClaim() {
  end();
}

void DecodeClaim::end() {
  if (scope_) {
    scope_->used_ -= bytes_;  // back to the reserve; the kept bytes stay in use
  } else {
    // Outside a scope, the kept pixel bytes return to the ledger together with the working bytes.
    give_back(bytes_ + kept_);
  }
  bytes_ = kept_ = 0;
}

// Scopes nest per thread: each one remembers the one it hides and restores it on destruction.
DecodeScope::DecodeScope() : outer_(thread_scope) {
  thread_scope = this;
}

DecodeScope::DecodeScope(Plan plan) : DecodeScope() {
  plan_ = std::move(plan);
}

DecodeScope::~DecodeScope() {
  thread_scope = outer_;
  // The whole reserve goes back at once, including the bytes of images the task kept.
  give_back(reserved_);
}

void DecodeScope::draw(uint64_t bytes, uint64_t planned) {
  // Example: with an empty reserve, draw(100, 1000) takes 1000 from the ledger. A later draw(300,
  // 0) needs 400, which is already covered, so it takes nothing.
  const uint64_t need = std::max(used_ + bytes, planned);
  if (need > reserved_) {
    take(need - reserved_);
    reserved_ = need;
  }
  used_ += bytes;
}

Result<DecodeClaim> claim_budget(uint64_t width, uint64_t height, ColorType type, uint64_t budget,
                                 uint64_t working) {
  // Admitted by the pixels alone; what the decoder needs beside them counts against the ceiling.
  if (auto ok = check_budget(width, height, type, budget); !ok) return fail(ok.error());
  // Cannot overflow, because check_budget has just shown the product is at most the budget.
  const uint64_t pixels = width * height * uint64_t(bytes_per_pixel(type));  // fits: checked
  DecodeClaim claim;
  if (DecodeScope* scope = thread_scope) {
    uint64_t planned = 0;
    if (scope->plan_) {
      planned = scope->plan_(uint32_t(width), uint32_t(height), type);
      // The plan is cleared so that only the scope's first decode claims the task's peak.
      scope->plan_ = nullptr;
    }
    scope->draw(pixels + working, planned);
    claim.scope_ = scope;
  } else {
    take(pixels + working);
  }
  // Working bytes are given back when the claim ends, while in a scope the pixel bytes stay in the
  // scope's used count.
  claim.bytes_ = working;
  claim.kept_ = pixels;
  return claim;
}

Result<void> check_budget(uint64_t width, uint64_t height, ColorType type, uint64_t budget) {
  uint64_t bpp = uint64_t(bytes_per_pixel(type));
  // width * height * bpp > budget, without overflowing for any 64-bit sides.
  if (width != 0 && height != 0) {
    // Dividing instead of multiplying avoids overflow. With bpp 4 and budget 100, width 30 exceeds
    // 25 and fails; width 20 gives a row of 80 bytes, and height 2 exceeds 1 and fails.
    if (width > budget / bpp) return fail("Memory limit exceeded");
    uint64_t row = width * bpp;
    if (height > budget / row) return fail("Memory limit exceeded");
  }
  return {};
}

}  // namespace tessera::imaging
