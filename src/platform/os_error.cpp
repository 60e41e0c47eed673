#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace tessera::platform {

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU variant returns the message, which may or may not live in `buffer`.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error() {
  return os_error_text(errno);
}

}  // namespace tessera::platform
