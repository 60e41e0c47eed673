/*
 * Starts outside programs without waiting for them, and hands paths to the desktop's file manager.
 * start_program refuses texts holding NUL, spawns through a PATH search with this process's
 * environment, and reaps the child on a detached thread. show_in_file_manager makes the path
 * absolute, percent-encodes it as a file URI and runs a shell script that tries the FileManager1
 * D-Bus interface with gdbus, then dbus-send, then xdg-open; a path that is neither selected nor a
 * folder goes straight to xdg-open.
 */
#include "platform/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/fs.h"
#include "platform/os_error.h"

extern char** environ;

namespace tessera::platform {

Result<void> start_program(const std::string& program, const std::vector<std::string>& args) {
  // An argument is read only up to its first NUL: "a\0b" would reach the program as "a".
  if (program.find('\0') != std::string::npos) return fail(std::string(kNulInPathText));
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) return fail(std::string(kNulInPathText));
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error code instead of setting errno, and searches PATH when the
  // program name has no slash.
  int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) return fail(os_error_text(err));
  // Nobody waits for the program; reap it when it ends so that it leaves no zombie.
  std::thread([pid] {
    int status;
    // Only an interrupted wait is retried; any other failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::string file_uri(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

std::string absolute_native(std::string_view path) {
  std::string native = native_path(path);
  // A relative path gets the working folder in front; if getcwd fails, the relative path is
  // returned unchanged.
  if (!native.empty() && native[0] == '/') return native;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return native;
  std::string out = cwd;
  // Avoids a doubled slash when the working folder is "/".
  if (out.back() != '/') out += '/';
  return out + native;
}

// "/x/y" gives "/x", "/a.png" gives "/", and "a.png" gives ".".
std::string folder_of(const std::string& native) {
  size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : native.substr(0, slash);
}

// $1: FileManager1 method, $2: URI, $3: folder for the fallback. The URI is percent-encoded, so
// it holds no quote that could end the GVariant string.
constexpr const char* kHandOver = R"sh(
gdbus call --session --dest org.freedesktop.FileManager1 \
  --object-path /org/freedesktop/FileManager1 \
  --method "org.freedesktop.FileManager1.$1" "['$2']" "" >/dev/null 2>&1 && exit 0
dbus-send --session --print-reply --dest=org.freedesktop.FileManager1 --type=method_call \
  /org/freedesktop/FileManager1 "org.freedesktop.FileManager1.$1" \
  "array:string:$2" "string:" >/dev/null 2>&1 && exit 0
exec xdg-open "$3" >/dev/null 2>&1
)sh";

}  // namespace

Result<void> show_in_file_manager(std::string_view path, bool select) {
  if (path.find('\0') != std::string_view::npos) return fail(std::string(kNulInPathText));
  if (select) {
    std::string target = absolute_native(path);
    // "sh" becomes the script's $0, so the method, URI and folder arrive as $1, $2 and $3.
    return start_program("/bin/sh",
                         {"-c", kHandOver, "sh", "ShowItems", file_uri(target), folder_of(target)});
  }
  auto info = file_info(path);
  // A file_info failure falls through to xdg-open like any non-folder.
  if (info && info->is_directory) {
    std::string target = absolute_native(path);
    return start_program("/bin/sh",
                         {"-c", kHandOver, "sh", "ShowFolders", file_uri(target), target});
  }
  return start_program("xdg-open", {native_path(path)});
}

}  // namespace tessera::platform
