#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks).
#include <cstdint>
#include <span>
#include <string>

namespace tessera::platform {

std::string base64_encode(std::span<const uint8_t> bytes);
// The same, appended to `out` (one pass, no intermediate text).
void base64_append(std::string& out, std::span<const uint8_t> bytes);

}  // namespace tessera::platform
