#pragma once
// The configuration that the shell is given once at start-up and keeps for the life of the
// process: product data, windows, access list, plugin settings, icon and the embedded pages.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tessera::shell {

// A semantic version: major.minor.patch[-pre][+build]. Build metadata takes no part in ordering.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
};
std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) {
  return compare(a, b) < 0;
}
inline bool operator==(const SemVer& a, const SemVer& b) {
  return compare(a, b) == 0;
}

// One embedded front-end file: its URL path and its Brotli-compressed body.
struct AssetEntry {
  std::string_view key;
  const unsigned char* body;
  size_t body_size;
};

// The embedded front-end files, sorted by key; keys may share bodies.
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;  // "'sha256-...'" per script file
  const AssetEntry* find(std::string_view key) const;
};

// The settings of one window. What is not set here keeps the shell's default.
struct WindowSpec {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title = "Tessera";
  double width = 800, height = 600;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool focus = true, visible = true, decorations = true;
  bool always_on_top = false, skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool use_https_scheme = false;
  bool zoom_hotkeys_enabled = false;
};

struct ProductInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The window icon: 8-bit RGBA rows, top to bottom.
struct WindowIcon {
  const unsigned char* rgba = nullptr;
  int width = 0, height = 0;
};

// One allowed shell command: "plugin:NAME|COMMAND", for pages of the program's own origin, in
// windows whose label matches one of the patterns ("*" matches any run of characters).
struct AccessEntry {
  std::string command;
  bool local_only = true;
  std::vector<std::string> windows;
};

class AccessRules {
 public:
  std::vector<AccessEntry> entries;
  // Whether `command` may be called from a page of `window`; `local` tells whether the page is
  // of the program's own origin.
  bool allows(std::string_view command, std::string_view window, bool local = true) const;
  // "Command {} not allowed by ACL"
  static std::string refusal_text(std::string_view command);
};

bool window_pattern_matches(std::string_view pattern, std::string_view label);

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of minisign's two-line public-key text
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;  // none
  std::vector<std::string> asset_scope{"**"};
  bool freeze_prototype = false;
};

struct ShellConfig {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  SecuritySettings security;
  std::string dev_url;        // the development server, used only while building
  std::string frontend_dist;  // the build output the asset table was made from
  std::vector<std::string> bundle_icons;
  UpdaterSettings updater;
};

struct AppContext {
  ShellConfig config;
  ProductInfo product;
  WindowIcon icon;
  AccessRules access;
  const AssetTable* assets = nullptr;
};

}  // namespace tessera::shell
