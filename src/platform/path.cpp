#include "platform/path.h"

#include <cctype>

namespace tessera::platform {
namespace {

constexpr bool is_drive_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// End of the component that starts at `pos` (the next separator or the end of the text).
size_t component_end(std::string_view p, size_t pos) {
  while (pos < p.size() && !is_separator(p[pos])) ++pos;
  return pos;
}

struct Layout {
  size_t prefix = 0;      // bytes of the drive, UNC or device prefix
  bool has_root = false;  // a root separator follows the prefix, or the prefix implies one
  size_t body = 0;        // where the components start
};

Layout layout_of(std::string_view p) {
  Layout l;
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    // "\\?\..." (verbatim) and "\\.\..." (device): the prefix runs to the end of the next
    // component ("\\?\UNC\server\share" to the end of the share).
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && is_separator(p[3])) {
      size_t end = component_end(p, 4);
      if (p[2] == '?' && p.substr(4, end - 4) == "UNC" && end < p.size()) {
        end = component_end(p, end + 1);
        if (end < p.size()) end = component_end(p, end + 1);
      }
      l.prefix = end;
      l.has_root = true;
    } else {
      // "\\server\share": both parts must be non-empty.
      size_t server_end = component_end(p, 2);
      if (server_end > 2 && server_end < p.size()) {
        size_t share_end = component_end(p, server_end + 1);
        if (share_end > server_end + 1) {
          l.prefix = share_end;
          l.has_root = true;
        }
      }
    }
  } else if (p.size() >= 2 && is_drive_letter(p[0]) && p[1] == ':') {
    l.prefix = 2;
  }
  l.body = l.prefix;
  if (l.body < p.size() && is_separator(p[l.body])) {
    l.has_root = true;
    ++l.body;
  }
  return l;
}

struct Component {
  size_t begin = 0, end = 0;
};

// The last component of the body, "." components skipped except a leading one of a relative
// path; none when the body has no component.
std::optional<Component> last_component(std::string_view p, const Layout& l) {
  size_t end = p.size();
  while (true) {
    while (end > l.body && is_separator(p[end - 1])) --end;
    if (end <= l.body) return std::nullopt;
    size_t begin = end;
    while (begin > l.body && !is_separator(p[begin - 1])) --begin;
    std::string_view c = p.substr(begin, end - begin);
    if (c == "." && !(begin == l.body && l.prefix == 0 && !l.has_root)) {
      end = begin;
      continue;
    }
    return Component{begin, end};
  }
}

}  // namespace

std::optional<std::string_view> file_name(std::string_view path) {
  Layout l = layout_of(path);
  auto c = last_component(path, l);
  if (!c) return std::nullopt;
  std::string_view name = path.substr(c->begin, c->end - c->begin);
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

std::optional<std::string_view> extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string_view> file_stem(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::optional<std::string_view> parent(std::string_view path) {
  Layout l = layout_of(path);
  auto c = last_component(path, l);
  if (!c) return std::nullopt;
  size_t end = c->begin;
  // Drop the separators and "." components between the parent and the last component, but never
  // the root.
  while (true) {
    while (end > l.body && is_separator(path[end - 1])) --end;
    if (end > l.body && path[end - 1] == '.' &&
        (end - 1 == l.body || is_separator(path[end - 2])) &&
        !(end - 1 == l.body && l.prefix == 0 && !l.has_root)) {
      --end;
      continue;
    }
    break;
  }
  return path.substr(0, end);
}

bool is_bare_drive(std::string_view path) {
  return path.size() == 2 && is_drive_letter(path[0]) && path[1] == ':';
}

std::string join_listed(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!folder.empty() && !is_separator(folder.back()) && !is_bare_drive(folder)) out += '\\';
  out += name;
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace tessera::platform
