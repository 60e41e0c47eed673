#pragma once
// The formats the library knows, how a file's format is recognised, and the decoding budget.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "imaging/image.h"
#include "platform/result.h"

namespace tessera::imaging {

enum class Format : uint8_t {
  Png,
  Jpeg,
  Gif,
  WebP,
  Tiff,
  Bmp,
  Ico,
  Tga,
  Dds,
  Hdr,
  Exr,
  Pnm,
  Farbfeld,
  Avif,
  Qoi,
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

// ---- the memory of the tasks on all threads together
//
// The budget bounds the pixels of one decode. The worker pool runs one task per thread, so a
// bulk run could hold far more than that on every thread at once (the decoders' own buffers, a
// resize target, the encoders' pictures and outputs); what a task will hold is therefore also
// claimed from a process-wide ceiling, and a claim that would take the claims beyond it waits
// until others are given back. A lone claim never waits, whatever its size, so the single
// commands behave as the budget alone says (one task may then pass the ceiling alone; the others
// wait until it ends).
//
// Only a thread that holds nothing waits: a thread that waits while it holds claims could wait
// for tasks that wait for it. A task's later needs are therefore claimed with its first decode,
// when it holds nothing yet: a DecodeScope's plan tells that decode what the whole task will hold
// at its peak, and the claims of the task's later steps are drawn from that reserve.

// Half the machine's physical memory, and at least twice the budget.
uint64_t default_decode_ceiling();
// The ceiling in force (the default unless set); 0 restores the default.
uint64_t decode_ceiling();
void set_decode_ceiling(uint64_t bytes);
// Bytes claimed now by all threads, and the number of claims waiting for room (for tests).
uint64_t decode_memory_claimed();
int decode_claims_waiting();

// Bytes claimed for a while: given back when the claim ends. Inside a DecodeScope they are drawn
// from the scope's reserve first and go back to it.
class DecodeClaim {
 public:
  DecodeClaim() = default;
  // Waits while the claims of other threads and these bytes would exceed the ceiling; never
  // when nothing else is claimed, nor when this thread already holds claims (then the bytes are
  // added beyond the ceiling if they must be).
  explicit DecodeClaim(uint64_t bytes);
  DecodeClaim(DecodeClaim&& other) noexcept
      : bytes_(other.bytes_), kept_(other.kept_), scope_(other.scope_) {
    other.bytes_ = other.kept_ = 0;
  }
  DecodeClaim& operator=(DecodeClaim&& other) noexcept;
  ~DecodeClaim();

 private:
  friend Result<DecodeClaim> claim_budget(uint64_t, uint64_t, ColorType, uint64_t, uint64_t);
  void end();
  uint64_t bytes_ = 0;  // given back when the claim ends
  uint64_t kept_ = 0;   // stays claimed by the scope when the claim ends (a decoded image)
  class DecodeScope* scope_ = nullptr;
};

// "Memory limit exceeded" when the pixels alone do not fit the budget (check_budget); otherwise
// a claim of the pixels together with `working` bytes that the decoder holds beside them at its
// peak (0 when it decodes in place). The decoder keeps the claim until it returns; within a
// DecodeScope the pixels stay claimed until the scope ends (the image lives on in the task), and
// the scope's plan, if any, is claimed with the task's first decode.
Result<DecodeClaim> claim_budget(uint64_t width, uint64_t height, ColorType type, uint64_t budget,
                                 uint64_t working = 0);

// What one task holds: the images it decodes and the claims of its steps, until it ends. A job's
// worker opens one for each task.
class DecodeScope {
 public:
  // The bytes the task holds at its peak, given the size and colour type of its first decode:
  // that image, the images made from it and the encoder's memory. Claimed by that decode, with
  // nothing held yet, so that the task waits once, for all it needs.
  using Plan = std::function<uint64_t(uint32_t width, uint32_t height, ColorType type)>;
  DecodeScope();
  explicit DecodeScope(Plan plan);
  ~DecodeScope();
  DecodeScope(const DecodeScope&) = delete;
  DecodeScope& operator=(const DecodeScope&) = delete;

  // Bytes this scope holds from the ledger (for tests).
  uint64_t reserved() const { return reserved_; }

 private:
  friend class DecodeClaim;
  friend Result<DecodeClaim> claim_budget(uint64_t, uint64_t, ColorType, uint64_t, uint64_t);
  // Makes `used_ + bytes` (and, the first time, the plan's peak) covered by the reserve.
  void draw(uint64_t bytes, uint64_t planned);
  DecodeScope* outer_;
  Plan plan_;
  uint64_t reserved_ = 0;  // claimed from the ledger for this task
  uint64_t used_ = 0;      // of which the task's images and open claims take this many
};

}  // namespace tessera::imaging
