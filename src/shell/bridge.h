#pragma once
// The call bridge between the pages and the native side.
//
// Every page of the program's origin (tessera://localhost/) gets one script injected at document
// start, in the top frame only: `window.__TESSERA__`. The pages' own client module
// (frontend/src/shell/) wraps it; nothing else in the pages should touch it. Its interface:
//
//   __TESSERA__.label : string
//       The label of the window the page runs in ("main", "preview", ...).
//
//   __TESSERA__.invoke(cmd: string, args?: object | ArrayBuffer | ArrayBufferView) -> Promise<any>
//       Calls one command with one JSON object of arguments (absent args = {}). An ArrayBuffer or
//       typed array is sent as a raw-bytes payload instead. The promise resolves with the
//       command's JSON answer (already parsed) and rejects with the failure value as the native
//       side gave it: for every failure here a plain string (not an Error object), for instance
//       "Command foo not found" or "Command plugin:window|set_title not allowed by ACL".
//       Arguments that JSON.stringify cannot handle (cycles, BigInt) reject with that TypeError.
//       The fifteen image commands (get_image_info, crop_bulk, open_file_dialog, ...) are called
//       by their names; shell services are called as "plugin:NAME|COMMAND" and are checked
//       against the access list for the calling window first.
//
//   __TESSERA__.convertFileSrc(path: string) -> string
//       "asset://localhost/" + encodeURIComponent(path). The scheme serves, for the host
//       localhost only, regular files (links resolved) whose first bytes are those of an image
//       format the image library reads, whatever their name, typed by that format, read-only,
//       with Access-Control-Allow-Origin: tessera://localhost so canvases stay readable; 404
//       for anything else. A query such as "?v=3" may be appended to defeat caching; it is
//       ignored. "\" in a path counts as "/".
//
//   __TESSERA__.listen(event: string, handler: (e) => void) -> Promise<() => void>
//       Subscribes this page to a named event (ACL: plugin:event|listen). The handler gets
//       e = { event: string, payload: any, id: number }. The promise resolves with the function
//       that ends the subscription (plugin:event|unlisten); calling it twice is harmless.
//   __TESSERA__.emit(event: string, payload?: any) -> Promise<null>
//       Sends the event to every window, the sender included (plugin:event|emit).
//   __TESSERA__.emitTo(label: string, event: string, payload?: any) -> Promise<null>
//       Sends the event to the window with that label only (plugin:event|emit_to).
//
//   __TESSERA__.createWindow(label: string, options?: {
//           url?: string,        // a route or file of the program's origin: "/preview",
//           "index.html" title?: string, width?: number, height?: number, resizable?: boolean,
//           center?: boolean
//       }) -> Promise<null>
//       plugin:webview|create_webview_window with { options: { label, ...options } }. Resolves when
//       the window exists (its page is still loading); rejects with a text when the label is
//       taken ("a window with label `preview` already exists"), when the url leaves the
//       program's origin, or when the window cannot be created. Defaults: url "index.html",
//       title "Tessera", 800 x 600, resizable, not centred.
//   __TESSERA__.closeWindow(label?: string) -> Promise<null>
//       plugin:window|close with { label }; no label closes the page's own window.
//   __TESSERA__.windows() -> Promise<string[]>
//       plugin:window|get_all_windows: the labels of all open windows, in creation order.
//
//   Events the shell sends by itself:
//     "tessera://window-created"   { label }   to every window, after a window was created
//     "tessera://window-destroyed" { label }   to every remaining window, however it was closed
//     "tessera://drag-enter" { paths: string[], position: { x, y } }  files entered this web view
//     "tessera://drag-over"  { position: { x, y } }                   while they move over it
//     "tessera://drag-drop"  { paths: string[], position: { x, y } }  files dropped on it
//     "tessera://drag-leave" null                                      the drag left or ended
//       Drag events go only to the window under the pointer. Positions are in CSS pixels of the
//       web view. Drags that start inside the page itself keep the web view's own HTML5 handling.
//
//   __TESSERA__.channel(handler: (message) => void) -> number
//       Registers a callback for messages that a long-running shell call sends while it runs,
//       and returns its id, which is passed as an argument (e.g. onEvent: id). Used by the
//       updater's download; __TESSERA__.unchannel(id) drops it.
//
//   Shell services through invoke (all ACL-checked, all answers JSON):
//     plugin:store|load   { path: "settings.json", autoSave?: boolean, defaults?: object } -> rid
//         Opens (once per path; later loads give the same rid) the JSON file of that name in the
//         program's per-user folder; a missing file is an empty store. `path` is a plain file
//         name (no "/" or "\", not "." or "..", at most 255 bytes); anything else is refused.
//         A save replaces the file only once the new one is complete.
//     plugin:store|get    { rid, key } -> [value, exists]      value is null when absent
//     plugin:store|set    { rid, key, value } -> null          autoSave: true saves at once
//     plugin:store|save   { rid } -> null                      writes the file, two-space indent
//     plugin:updater|check {} -> null | { rid, version, currentVersion, notes, pub_date }
//         null: no newer version (or status 204). Rejects with a text when no endpoint answers.
//     plugin:updater|download_and_install { rid, onEvent: channelId } -> null
//         Messages to the channel: { event: "Started", data: { contentLength: number | null } },
//         { event: "Progress", data: { chunkLength } } (at most one per 1 % or 50 ms),
//         { event: "Finished" }. The download goes to a private folder as it arrives and is
//         verified against the built-in key before anything runs; then the installer starts
//         and the program ends with exit code 0 (the promise may never settle).
//     plugin:updater|download { rid, onEvent } -> null      download and verify, keep the file
//     plugin:updater|install  { rid } -> null               run what download kept, then exit 0
//     plugin:process|exit    { code?: number } -> (ends the program with that code, default 0)
//     plugin:process|restart {} -> (starts the program again, ends this instance with 0)
//     plugin:app|name, plugin:app|version, plugin:app|identifier {} -> string
//
// Native side: each web view has its own WebKitUserContentManager with the script-message
// handler "tessera" (with reply); the page posts one JSON text
//   { "key": per-run key, "cmd": name, "args": object }   or   { ..., "bytes": base64 }
// and gets one JSON text back: { "ok": answer } or { "err": failure value }. Calls are taken only
// from a page whose current address is on the program's origin and that carries the per-run key,
// which only the injected script knows, and only within the bounds below.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "platform/result.h"

namespace tessera::shell {

// The per-run key of the bridge: 16 random bytes from the OS, as 32 hex digits.
std::string make_bridge_key();

// The script injected into every page of the program's origin.
std::string bridge_script(const std::string& key, const std::string& window_label);

// One decoded page message.
struct BridgeMessage {
  std::string cmd;
  std::variant<nlohmann::json, commands::RawBytes> payload;
  size_t size = 0;  // bytes of the message's text, what it costs while it waits to run
};

// Bounds of a page message, checked on its raw text before anything is parsed, copied or
// walked: copies and writers of the JSON tree recurse once per level of nesting.
inline constexpr size_t kMaxMessageBytes = size_t{32} << 20;
inline constexpr size_t kMaxMessageDepth = 64;

// Whether a JSON text nests arrays and objects deeper than `max_depth` levels (one linear scan;
// brackets inside strings do not count). Meant for texts that are then parsed.
bool nesting_exceeds(std::string_view json_text, size_t max_depth);

// Parses the JSON text that the page posted; refuses it when it is larger or deeper than the
// bounds above or when the key does not match.
Result<BridgeMessage> parse_bridge_message(const std::string& text, const std::string& key);

// The JSON texts of the two answers.
std::string success_envelope(const std::string& json_text);
std::string failure_envelope(const nlohmann::json& value);

// Whether a URI belongs to the program's own origin (tessera://localhost/...).
bool is_own_origin(const std::string& uri);

}  // namespace tessera::shell
