/*
 * Builds the program's fixed shell configuration: the single main window, the updater's endpoints
 * and key, the product description, the window icon and the access rules. The kGrants table lists
 * shell commands by plugin, and access_rules expands each one into a "plugin:NAME|COMMAND" entry
 * open to the windows labelled main and preview. generate_context fills one AppContext from these
 * pieces and reads no file. The embedded icon is attached only when its byte count matches a 256 x
 * 241 RGBA image.
 */
#include "config/generate_context.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::config {

// Raw RGBA pixels of the window icon and their length in bytes, linked in from another translation
// unit; generate_context checks the length before using the pixels.
extern const unsigned char window_icon_rgba[];
extern const std::size_t window_icon_rgba_size;

namespace {

using List = std::vector<std::string_view>;

// The shell commands that the pages may call, by plugin.
const std::vector<std::pair<std::string_view, List>> kGrants{
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"store", {"get", "load", "save", "set"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_close",
      "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "close",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "start_dragging",
      "theme",
      "title"}},
};

// Granted twice: by the plugin's or group's defaults and by a single grant.
constexpr std::array<std::string_view, 4> kTwice{
    "plugin:updater|check", "plugin:updater|download_and_install",
    "plugin:webview|get_all_webviews", "plugin:window|get_all_windows"};

// Each granted name becomes one entry with the flag true and the labels main and preview; for
// example, plugin "store" with command "get" becomes "plugin:store|get".
shell::AccessRules access_rules() {
  shell::AccessRules rules;
  auto add = [&](std::string command) {
    rules.entries.push_back({std::move(command), true, {"main", "preview"}});
  };
  for (const auto& [plugin, commands] : kGrants)
    for (std::string_view c : commands) add("plugin:" + std::string(plugin) + "|" + std::string(c));
  // Every kTwice name is also listed in kGrants, so each of these four commands ends up as two
  // separate entries.
  for (std::string_view c : kTwice) add(std::string(c));
  return rules;
}

}  // namespace

shell::AppContext generate_context(const shell::AssetTable* assets) {
  shell::AppContext ctx;
  // One SemVer value is shared by the shell config and the product info, so both report 0.1.0 with
  // the two string parts left empty.
  const shell::SemVer version{0, 1, 0, "", ""};

  shell::ShellConfig& c = ctx.config;
  c.product_name = "Tessera";
  c.version = version;
  c.identifier = "dev.tessera.app";
  shell::WindowSpec main;
  main.label = "main";
  main.create = true;
  main.url = "index.html";
  main.title = "Tessera";
  main.width = 1400;
  main.height = 600;
  c.windows = {main};
  c.dev_url = "http://localhost:3000";
  c.frontend_dist = "../out";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.updater.endpoints = {"https://cdn.tessera-app.dev/tessera/latest.json",
                         "https://updates.tessera-app.dev/tessera/latest.json"};
  // The Base64 key text from the header, used as it stands.
  c.updater.pubkey = kUpdaterPublicKey;

  ctx.product.name = "Tessera";
  ctx.product.version = version;
  ctx.product.authors = "The Tessera developers";
  ctx.product.description = "Tessera - Desktop Image Processing App";
  ctx.product.package_name = "tessera";

  // Pins the expected icon size in bytes at compile time: 256 wide × 241 high × 4 channels =
  // 246784.
  static_assert(256 * 241 * 4 == 246784);
  // If the embedded data has any other length, ctx.icon keeps its default value.
  if (window_icon_rgba_size == 256 * 241 * 4) ctx.icon = {window_icon_rgba, 256, 241};
  ctx.access = access_rules();
  // Only the pointer is stored, so the asset table must stay alive for as long as the context uses
  // it.
  ctx.assets = assets;
  return ctx;
}

}  // namespace tessera::config
