#include "platform/base64.h"

#include <array>

namespace tessera::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: one lookup per half of a 3-byte group. Data URLs
// of previews run to megabytes, and a constant-time encoder is several times slower than this
// for no gain (nothing secret is encoded).
constexpr std::array<char, 8192> make_pairs() {
  std::array<char, 8192> t{};
  for (int v = 0; v < 4096; ++v) {
    t[2 * v] = kAlphabet[v >> 6];
    t[2 * v + 1] = kAlphabet[v & 63];
  }
  return t;
}
constexpr std::array<char, 8192> kPairs = make_pairs();

}  // namespace

void base64_append(std::string& out, std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  const size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* dst = out.data() + start;
  const uint8_t* src = bytes.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3, dst += 4) {
    const uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
    const char* hi = &kPairs[2 * (v >> 12)];
    const char* lo = &kPairs[2 * (v & 0xFFF)];
    dst[0] = hi[0], dst[1] = hi[1], dst[2] = lo[0], dst[3] = lo[1];
  }
  if (const size_t rest = n - i) {
    const uint32_t v = uint32_t(src[i]) << 16 | (rest == 2 ? uint32_t(src[i + 1]) << 8 : 0);
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    dst[3] = '=';
  }
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

}  // namespace tessera::platform
