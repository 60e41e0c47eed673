#pragma once
// Operating-system error texts: the system's message for the code, then " (os error N)".
#include <string>

namespace tessera::platform {

std::string os_error_text(int code);
// The text of the calling thread's current errno.
std::string last_os_error();

}  // namespace tessera::platform
