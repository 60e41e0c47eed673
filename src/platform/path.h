#pragma once
// Path rules for the texts the pages send. Paths use "\" or "/" as separator, often mixed, and
// follow the Windows rules on every OS: a drive ("C:"), a UNC share ("\\server\share") or a
// device prefix, then an optional root separator, then the components.
#include <optional>
#include <string>
#include <string_view>

namespace tessera::platform {

constexpr bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// The last component, separators at the end ignored; none for a root, a bare drive, an empty
// path or a last component "..".
std::optional<std::string_view> file_name(std::string_view path);
// The text after the last "." of the file name; none when the file name has no "." or its only
// "." is its first character; empty when the file name ends with ".".
std::optional<std::string_view> extension(std::string_view path);
// The file name without its last "." and the extension; the whole name when there is no
// extension; none when there is no file name.
std::optional<std::string_view> file_stem(std::string_view path);
// Everything before the last component, without the separators between them; a root keeps its
// separator (the parent of C:\a.png is C:\); empty for a bare file name; none for a root or an
// empty path.
std::optional<std::string_view> parent(std::string_view path);

// A drive letter and a colon, nothing else ("C:").
bool is_bare_drive(std::string_view path);

// A folder listing's path of one entry: the folder, then "\" unless the folder is empty, already
// ends in a separator or is a bare drive, then the name.
std::string join_listed(std::string_view folder, std::string_view name);

// ASCII lower case of a text (other bytes unchanged).
std::string ascii_lower(std::string_view text);

}  // namespace tessera::platform
