#pragma once
// Starting programs that the caller does not wait for, and the hand-over to the file manager.
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tessera::platform {

// Starts `program` (found on PATH unless it holds a "/") with `args`, inheriting the
// environment. The child is neither waited for nor watched by the caller; a background thread
// reaps it when it ends. A failure to start gives the OS error text.
Result<void> start_program(const std::string& program, const std::vector<std::string>& args);

// Shows a file selected in its folder (`select` true) or opens a folder in the desktop's file
// manager: the freedesktop FileManager1 interface over D-Bus (ShowItems / ShowFolders, through
// `gdbus` or `dbus-send`), else `xdg-open` of the folder. A path that names neither is handed
// to `xdg-open` as it is. Returns once the helper has started.
Result<void> show_in_file_manager(std::string_view path, bool select);

// "file://" and the absolute native path with every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(std::string_view native_absolute_path);

}  // namespace tessera::platform
