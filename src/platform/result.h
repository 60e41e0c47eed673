#pragma once
// Every fallible operation returns a value or one human-readable error text.
#include <expected>
#include <string>

namespace tessera {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for the failure branch: `return fail("Memory limit exceeded");`
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace tessera
