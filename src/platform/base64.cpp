#include "platform/base64.h"

#include <sodium.h>

namespace tessera::platform {

void base64_append(std::string& out, std::span<const uint8_t> bytes) {
  const size_t encoded = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  const size_t start = out.size();
  out.resize(start + encoded);  // includes the terminating NUL that sodium writes
  sodium_bin2base64(out.data() + start, encoded, bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(start + encoded - 1);
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

}  // namespace tessera::platform
