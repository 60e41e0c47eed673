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

}  // namespace tessera::imaging
