/*
 * Works out the page's starting look from the store's settings text and applies it to the native
 * window and web view before the page loads. read_start_look reads "settings.json" from the store
 * folder, takes the current local hour, and passes both to start_look_from. apply_start_look then
 * turns that one look into two things: a background colour for the GTK window and the web view,
 * and a document-start script that sets the root element's attributes. Missing, unparsable, too
 * deeply nested or non-object text leaves the default light, raised look.
 */
#include "shell/start_look.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "shell/bridge.h"

namespace tessera::shell {
namespace {

// The store file's keys: true or false, anything else as if absent.
bool flag(const nlohmann::json& settings, const char* key) {
  // An absent key, a key holding a non-boolean such as 1 or "yes", and false all give false.
  auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

StartLook start_look_from(const std::optional<std::string>& settings_text, int local_hour) {
  StartLook look;
  // The store refuses a file nested past the bridge's bound; the page then keeps its defaults.
  if (!settings_text || nesting_exceeds(*settings_text, kMaxMessageDepth)) return look;
  // With exceptions turned off, malformed text gives a discarded value instead of throwing.
  const nlohmann::json settings = nlohmann::json::parse(*settings_text, nullptr, false);
  // Valid JSON that is not an object, such as an array or a number, also keeps the defaults.
  if (settings.is_discarded() || !settings.is_object()) return look;
  // When autoMode is true, darkMode is ignored. For example, hour 17 gives light even with
  // darkMode true, while hours 18 to 23 and 0 to 5 give dark.
  look.dark = flag(settings, "autoMode") ? (local_hour < 6 || local_hour >= 18)
                                         : flag(settings, "darkMode");
  look.plain = flag(settings, "plainTheme");
  return look;
}

StartLook read_start_look(const std::string& store_folder) {
  std::optional<std::string> text;
  // An unreadable file leaves text empty, so the defaults apply.
  if (auto bytes = platform::read_file(store_folder + "/settings.json"))
    text.emplace(bytes->begin(), bytes->end());
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return start_look_from(text, local.tm_hour);
}

const char* start_look_background(StartLook look) {
  if (look.plain) return look.dark ? "#202020" : "#f3f3f3";
  return look.dark ? "#2b2b2b" : "#e0e0e0";
}

std::string start_look_script(StartLook look) {
  // The four attribute values are fixed literals chosen by the two booleans, so no settings text
  // reaches the script.
  return std::string("(() => { const r = document.documentElement; if (!r) return;") +
         " r.setAttribute('data-theme', '" + (look.dark ? "dark" : "light") + "');" +
         " r.setAttribute('data-style', '" + (look.plain ? "plain" : "neomorphic") + "'); })();";
}

void apply_start_look(GtkWidget* window, WebKitWebView* view, WebKitUserContentManager* ucm,
                      const std::string& store_folder) {
  const StartLook look = read_start_look(store_folder);
  const char* colour = start_look_background(look);
  GdkRGBA background;
  // The view's background is set only if the colour parses.
  if (gdk_rgba_parse(&background, colour)) webkit_web_view_set_background_color(view, &background);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + colour + "; }";
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Drops this function's reference; once added, the style context holds its own.
  g_object_unref(css);
  WebKitUserScript* script =
      webkit_user_script_new(start_look_script(look).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

}  // namespace tessera::shell
