#pragma once
// The formats the library knows, how a file's format is recognised, and the decoding budget.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "imaging/image.h"
#include "platform/result.h"

namespace tessera::imaging {

enum class Format : uint8_t {
  Png, Jpeg, Gif, WebP, Tiff, Bmp, Ico, Tga, Dds, Hdr, Exr, Pnm, Farbfeld, Avif, Qoi,
};

// Decoded pixel data may not exceed this many bytes.
inline constexpr uint64_t kDecodeBudget = 536'870'912;

// The format named by the leading bytes of a file (at most 16 are looked at).
std::optional<Format> format_from_content(std::span<const uint8_t> head);
// The format an extension names ("png", "JPG", ... without the dot), any ASCII letter case.
std::optional<Format> format_from_extension(std::string_view ext);

// "Memory limit exceeded" when width x height pixels of the type would not fit the budget.
Result<void> check_budget(uint64_t width, uint64_t height, ColorType type,
                          uint64_t budget = kDecodeBudget);

// ---- the memory of decodes on all threads together
//
// The budget bounds one decode. The worker pool runs one task per thread, so a bulk run could
// hold a budget's worth on every thread at once; decodes therefore also claim what they will
// hold from a process-wide ceiling, and a decode that would take the claims beyond it waits
// until others are given back. A lone decode never waits, whatever its size, so the single
// commands behave as the budget alone says.

// Half the machine's physical memory, and at least twice the budget.
uint64_t default_decode_ceiling();
// The ceiling in force (the default unless set); 0 restores the default.
uint64_t decode_ceiling();
void set_decode_ceiling(uint64_t bytes);
// Bytes claimed now by all threads, and the number of decodes waiting for room (for tests).
uint64_t decode_memory_claimed();
int decode_claims_waiting();

// Bytes claimed for one decode: given back when it ends, or, while a DecodeScope is open on the
// claiming thread, when the scope ends.
class DecodeClaim {
 public:
  DecodeClaim() = default;
  // Waits while the claims of other threads and these bytes would exceed the ceiling; never
  // when nothing else is claimed, nor when this thread already holds claims (a task that loads
  // a second image while holding the first cannot wait for tasks that wait for it).
  explicit DecodeClaim(uint64_t bytes);
  DecodeClaim(DecodeClaim&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  DecodeClaim& operator=(DecodeClaim&& other) noexcept;
  ~DecodeClaim();

 private:
  void end();
  uint64_t bytes_ = 0;
};

// check_budget for width x height pixels of `type` together with `working` bytes that the decoder
// holds beside them at its peak (0 when it decodes in place), then a DecodeClaim of both. The
// decoder keeps the claim until it returns.
Result<DecodeClaim> claim_budget(uint64_t width, uint64_t height, ColorType type, uint64_t budget,
                                 uint64_t working = 0);

// Keeps the claims of the decodes made on this thread until it ends: the images decoded live
// that long. A job's worker opens one for each task.
class DecodeScope {
 public:
  DecodeScope();
  ~DecodeScope();
  DecodeScope(const DecodeScope&) = delete;
  DecodeScope& operator=(const DecodeScope&) = delete;

 private:
  DecodeScope* outer_;
  uint64_t held_ = 0;
  friend class DecodeClaim;
};

}  // namespace tessera::imaging
