#pragma once
// The look in which the main page starts: the appearance settings of the store file
// "settings.json", read natively when the window is made, so that the window's first paint is
// already that look (the page itself reads the store only after its scripts have loaded).
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace tessera::shell {

struct StartLook {
  bool dark = false;   // the dark palette, else the light one
  bool plain = false;  // the plain look, else the raised one
};

// The look that the page shows once it has read the store: "darkMode" and "plainTheme", with
// "autoMode" dark from 18:00 to 05:59 (`local_hour`, 0 to 23). A key counts only when it holds
// a boolean; no text (no file) or a text that is no JSON object gives the light, raised look,
// as the page keeps it when the store cannot be read.
StartLook start_look_from(const std::optional<std::string>& settings_text, int local_hour);

// The look from "settings.json" in the store's folder at the local time now.
StartLook read_start_look(const std::string& store_folder);

// The page's background in that look, as "#rrggbb".
const char* start_look_background(StartLook look);

// A script for the start of every document: the root element's theme attributes, which the
// style sheet reads and the page keeps.
std::string start_look_script(StartLook look);

// Gives the window and its view the look's background, and the view the script, before its
// page is loaded: the window shows its own background until the view has drawn, the view its
// own until the page has painted.
void apply_start_look(GtkWidget* window, WebKitWebView* view, WebKitUserContentManager* ucm,
                      const std::string& store_folder);

}  // namespace tessera::shell
