/*
 * Builds and runs the desktop shell on GTK and WebKit. run_returning moves the builder's parts
 * into an Impl, starts the command thread, initialises the plugins, GTK and one web context, then
 * creates the configured windows on the loop's first idle turn and runs until quit. Each window is
 * a Window record whose numeric id is the user data of its signals; every callback looks the id up
 * again and ignores one that is gone. A page's bridge call is checked for origin, parsed and
 * routed to a plugin, the built-in core calls or the command handler, and is answered through a
 * BridgeReply that hands delivery to the main loop. After the loop ends, the windows are
 * destroyed, the command thread is drained and the web context is released before the function
 * returns.
 */
#include "shell/application.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "shell/app_impl.h"
#include "shell/start_look.h"

namespace tessera::shell {

// Set in run_returning before the plugins initialise, and cleared on each early failure and at the
// end. The callbacks below test it before use, because a queued source or signal can still run
// around those points.
Application* g_app = nullptr;

// Runs `fn` on the main loop: at once when called on the main thread inside the loop,
// otherwise queued.
void on_main(std::function<void()> fn) {
  // g_main_context_invoke_full takes only a raw pointer, so the function is moved to the heap. The
  // destroy notify frees it after the call. A null context means the default main context.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Returning G_SOURCE_REMOVE makes a queued call run only once.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

namespace {

// Accepts 1 to 128 bytes made of letters, digits, '-', '/', ':' and '_'. For example, "main" and
// "tool/1" pass, while "" and "my window" (which has a space) fail. The cast to unsigned char
// keeps bytes of 0x80 and above valid for isalnum.
bool valid_label(const std::string& label) {
  if (label.empty() || label.size() > 128) return false;
  return std::all_of(label.begin(), label.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// The address of a page of the program's origin, from a route or file name. Anything that
// names another origin is refused.
Result<std::string> page_uri(const std::string& url) {
  // A URL with a scheme is kept only when is_own_origin accepts it as it is.
  if (url.find("://") != std::string::npos) {
    if (is_own_origin(url)) return url;
    return fail("the window url leaves the program's origin: " + url);
  }
  // Without "://", a protocol-relative "//host/..." or any colon (such as "javascript:x" or
  // "mailto:a") would leave the origin, so both are refused.
  if (url.rfind("//", 0) == 0 || url.find(':') != std::string::npos)
    return fail("the window url leaves the program's origin: " + url);
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(kOrigin) + "/" + path;
}

}  // namespace

// Compact JSON with non-ASCII text left as it is. Invalid UTF-8 in strings is replaced instead of
// making dump throw.
void Reply::resolve_json(const nlohmann::json& value) {
  resolve(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ---------------------------------------------------------------------------------------------
namespace {

// The reply of one bridge call.
class BridgeReply final : public Reply, public std::enable_shared_from_this<BridgeReply> {
 public:
  // Takes its own references on the WebKit reply and the JS context so that both outlive the
  // signal handler. The window label addresses channel messages. It is held by shared_ptr so that
  // a job on the command thread can keep it.
  BridgeReply(WebKitScriptMessageReply* reply, JSCContext* js, std::string label)
      : reply_(webkit_script_message_reply_ref(reply)),
        js_(JSC_CONTEXT(g_object_ref(js))),
        label_(std::move(label)) {}

  // The last owner may let go on any thread, so the release is handed to the main loop. done_ is
  // read now because the object no longer exists when the posted code runs. A call that got no
  // answer is rejected there, so the page's promise still settles.
  ~BridgeReply() override {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* js = js_;
    bool answered = done_.load();
    on_main([reply, js, answered] {
      if (!answered) deliver(reply, js, failure_envelope("the call ended without an answer"));
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }

  // resolve and reject both go through send, so only the first answer of a call reaches the page.
  void resolve(std::string json_text) override { send(success_envelope(json_text)); }
  void reject(nlohmann::json value) override { send(failure_envelope(value)); }
  // Channel messages are not one-shot and do not touch done_. The message is copied into the
  // closure, and the window is found by label on the main loop, so a message for a closed window
  // is dropped.
  void channel(uint64_t id, const nlohmann::json& message) override {
    std::string label = label_;
    nlohmann::json copy = message;
    on_main([label, id, copy] {
      if (g_app) g_app->impl().channel_message(label, id, copy);
    });
  }

 private:
  // Main thread only. The GBytes wraps `text` without copying it and is released as soon as the JS
  // string has been made from it.
  static void deliver(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text) {
    // From bytes: an ASCII text (a data URL of some megabytes) becomes an 8-bit string at
    // once, where jsc_value_new_string widens it to UTF-16 first, many times slower, on the
    // main thread.
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* v = jsc_value_new_string_from_bytes(js, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
  void send(std::string envelope) {
    // exchange lets exactly one sender through, even when two threads answer at once. Later
    // answers are dropped silently.
    if (done_.exchange(true)) return;
    // The captured shared_ptr keeps reply_ and js_ alive until delivery. The destructor then sees
    // done_ set and only releases them.
    auto self = shared_from_this();
    on_main([self, envelope = std::move(envelope)] { deliver(self->reply_, self->js_, envelope); });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::string label_;
  std::atomic<bool> done_{false};
};

// Returning no view refuses every new window a page asks for, such as window.open or a link with a
// target.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// Runs when the page calls window.close(). The window is looked up by id again inside the closure,
// so one that is already gone is ignored. Returning TRUE stops other handlers of the signal.
gboolean on_view_close(WebKitWebView*, gpointer data) {
  uint64_t id = GPOINTER_TO_SIZE(data);
  on_main([id] {
    if (!g_app) return;
    if (Window* w = impl_of().find_id(id)) gtk_widget_destroy(w->window);
  });
  return TRUE;
}

// The spare view is not in `windows`. Its only event that is handled marks it ready once its
// placeholder page has finished loading.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (!g_app) return;
  Application::Impl& im = impl_of();
  Window* w = im.find_id(GPOINTER_TO_SIZE(data));
  if (!w) {
    if (im.spare && im.spare->id == GPOINTER_TO_SIZE(data) && event == WEBKIT_LOAD_FINISHED)
      im.spare->ready = true;
    return;
  }
  // The spare view is made when the program is idle: a second after the first window's page
  // has loaded, so that it takes nothing from the start-up.
  if (event == WEBKIT_LOAD_FINISHED && !w->related) im.spare_later(1000);
  // A view of its own is shown at once (see create_window); one that shares a web process once
  // its page has loaded. Mapped earlier, its first draw holds the main thread until the web
  // process delivers a frame (up to half a second), and the web process cannot: the page's
  // style sheet and scripts, which it waits for, are served by that same main thread.
  if (event == WEBKIT_LOAD_FINISHED || (event == WEBKIT_LOAD_COMMITTED && !w->related))
    impl_of().show(w->id);
  // The page_loaded hooks run only on a finished load, in the order they were added, with the
  // label and the view's current URI (or "" when there is none).
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  for (auto& fn : impl_of().page_loaded) fn(w->label, uri ? uri : "");
}

// Returning FALSE leaves the signal to other handlers. The counter is never reset here: after
// three reloads of one window, for example, a fourth crash leaves its page dead.
gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
  if (!g_app) return FALSE;
  Window* w = impl_of().find_id(GPOINTER_TO_SIZE(data));
  // A page whose web process ended is loaded again, a few times at most, so that a web
  // process that cannot run does not keep the program busy reloading.
  if (w && reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && w->reloads < 3) {
    ++w->reloads;
    webkit_web_view_reload(view);
  }
  return FALSE;
}

// Fires for any destruction of the GTK window, whether by the user, close_window, core close or
// teardown. destroyed() frees the record.
void on_window_destroy(GtkWidget*, gpointer data) {
  if (!g_app) return;
  if (Window* w = impl_of().find_id(GPOINTER_TO_SIZE(data))) impl_of().destroyed(w);
}

// Messages from a view whose id is not in `windows` (the spare's) return FALSE and are not
// handled. TRUE tells WebKit that the reply has been taken.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  if (!g_app) return FALSE;
  Window* w = impl_of().find_id(GPOINTER_TO_SIZE(data));
  if (!w) return FALSE;
  impl_of().on_message(w, value, reply);
  return TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<void> Application::Impl::init_web_context() {
  // Each folder is made per identifier: for example, the config folder is the user config dir plus
  // "/<identifier>", and web data and cache go under ".../<identifier>/webview" in the user data
  // and cache dirs.
  const std::string& id = ctx.config.identifier;
  config_folder = std::string(g_get_user_config_dir()) + "/" + id;
  data_folder = std::string(g_get_user_data_dir()) + "/" + id + "/webview";
  cache_folder = std::string(g_get_user_cache_dir()) + "/" + id + "/webview";
  WebKitWebsiteDataManager* dm =
      webkit_website_data_manager_new("base-data-directory", data_folder.c_str(),
                                      "base-cache-directory", cache_folder.c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(dm);
  // The web context keeps its own reference on the data manager, so ours is dropped at once.
  g_object_unref(dm);
  if (!web_context) return fail("the web context could not be created");
  // The document-viewer model keeps WebKit's caching to a minimum.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_schemes(web_context);
  return {};
}

// A window's web view, its content manager and its GTK window, not yet shown and with no page
// of the program loaded; `related`: it shares the web process of the first window.
Result<std::unique_ptr<Window>> Application::Impl::make_window(bool related) {
  // Ids start at 1 and only grow. An id held by a queued timer or idle callback therefore never
  // names a newer window.
  auto w = std::make_unique<Window>();
  w->id = next_window_id++;
  w->related = related;
  gpointer data = GSIZE_TO_POINTER(w->id);

  w->ucm = webkit_user_content_manager_new();
  // The detail "::tessera" matches the handler name registered just below. The window id travels
  // as the user data.
  g_signal_connect(w->ucm, "script-message-with-reply-received::tessera",
                   G_CALLBACK(on_script_message), data);
  // With the reply variant, a page's postMessage gets an answer, which BridgeReply gives. A null
  // world name means the page's default script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "tessera",
                                                                         nullptr);

  // The pages are drawn by the CPU: without a GPU, GL goes through Mesa's software renderer,
  // whose shaders are compiled on the first start (an empty home has no shader cache) and whose
  // frames cost more than Skia's own CPU drawing. Set at construction: changing it on a view
  // that shares its web process ends that process.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "hardware-acceleration-policy",
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  // A later window shares the web process of an open one (its page still has a content manager
  // of its own, so its calls know their window): it shows its page without waiting for a new
  // web process to start.
  if (related)
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view",
                                           windows.front()->view, "user-content-manager", w->ucm,
                                           "settings", settings, nullptr));
  else
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                           "user-content-manager", w->ucm, "settings", settings,
                                           nullptr));
  // The view keeps its own reference on the settings.
  g_object_unref(settings);
  // No view was made, so only the content manager needs to be released.
  if (!w->view) {
    g_object_unref(w->ucm);
    return fail("the web view could not be created");
  }
  // All of the view's signals carry the same id as data, which drop_spare uses to disconnect them.
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), data);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), data);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), data);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), data);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), data);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!w->window) {
    // No window took the view's floating reference: it is ours to let go.
    g_object_ref_sink(w->view);
    g_object_unref(w->view);
    g_object_unref(w->ucm);
    return fail("the window could not be created");
  }
  // The container sinks the view's floating reference, so the window owns the view and destroying
  // it frees the view.
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), data);
  return w;
}

// The label, its uniqueness, the url and the size are all checked before anything is made, so a
// refusal leaves no trace.
Result<void> Application::Impl::create_window(const WindowOptions& o, bool drag_drop) {
  if (!valid_label(o.label)) return fail("invalid window label `" + o.label + "`");
  if (find(o.label)) return fail("a window with label `" + o.label + "` already exists");
  auto uri = page_uri(o.url);
  if (!uri) return fail(uri.error());
  // Written as !(x > 0) so that NaN fails too. For example, a width of 0, -5, NaN or 100001 is
  // refused.
  if (!(o.width > 0) || !(o.height > 0) || o.width > 100000 || o.height > 100000)
    return fail("invalid window size");

  // The first window gets a web process of its own. Each later one is related to windows.front(),
  // the oldest window still open.
  const bool related = !windows.empty();
  std::unique_ptr<Window> w;
  // A spare view that is not ready yet is left in place, and a fresh view is made.
  if (related && spare && spare->ready) {
    // The view made ahead: its page in the shared web process exists already.
    w = std::move(spare);
  } else {
    auto made = make_window(related);
    if (!made) return fail(made.error());
    w = std::move(*made);
  }
  w->label = o.label;
  // The script carries the bridge key and the label. It is injected at document start, so it runs
  // before the page's own scripts on every load and reload.
  const std::string script = bridge_script(key, w->label);
  // Every top-frame document of the view: the view shows nothing but the program's own pages
  // (navigation elsewhere is refused), and the native side checks the origin of each call.
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, us);
  webkit_user_script_unref(us);
  // The main page paints in the stored look from its first frame on.
  if (*uri == std::string(kOrigin) + "/index.html" || *uri == std::string(kOrigin) + "/")
    apply_start_look(w->window, w->view, w->ucm, config_folder);
  // Configured windows pass their spec's drag_drop_enabled. Windows made by calls use the default,
  // true.
  if (drag_drop) connect_drops(w->view, GSIZE_TO_POINTER(w->id));

  gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
  // The range check above keeps both sizes within int.
  gtk_window_set_default_size(GTK_WINDOW(w->window), static_cast<int>(o.width),
                              static_cast<int>(o.height));
  gtk_window_set_resizable(GTK_WINDOW(w->window), o.resizable);
  if (o.center) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);

  Window* raw = w.get();
  // The record goes into `windows` before the load starts, so every load-changed callback finds it
  // by id.
  windows.push_back(std::move(w));
  webkit_web_view_load_uri(raw->view, uri->c_str());
  // A view that shares a running web process is shown once its page has loaded (see
  // on_load_changed); at the latest after a second, should the page never finish loading.
  if (!related) {
    show(raw->id);
  } else {
    // This is the fallback for a page that never finishes loading. show() does nothing for an id
    // that is already shown or gone.
    g_timeout_add(
        1000,
        [](gpointer p) -> gboolean {
          if (g_app) impl_of().show(GPOINTER_TO_SIZE(p));
          return G_SOURCE_REMOVE;
        },
        GSIZE_TO_POINTER(raw->id));
  }
  // The event goes to every open window, the new one included.
  emit("tessera://window-created", {{"label", o.label}}, std::nullopt);
  return {};
}

// Not while exiting, never a second spare, and only when a window exists to relate it to. A
// failure to make it is silent and leaves no spare.
void Application::Impl::make_spare() {
  if (exiting || spare || windows.empty()) return;
  auto made = make_window(true);
  if (!made) return;
  spare = std::move(*made);
  // A document of the program's own that runs no script: the view's page then exists in the
  // web process, and the next window's page is only a navigation away.
  webkit_web_view_load_uri(spare->view, (std::string(kOrigin) + "/favicon.ico").c_str());
}

// Only one timer runs at a time. The callback clears spare_timer before make_spare, so a later
// spare_later can schedule again.
void Application::Impl::spare_later(guint delay_ms) {
  if (exiting || spare || spare_timer) return;
  spare_timer = g_timeout_add(
      delay_ms,
      [](gpointer) -> gboolean {
        if (!g_app) return G_SOURCE_REMOVE;
        impl_of().spare_timer = 0;
        impl_of().make_spare();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// The pending timer is cancelled first. Disconnecting by the spare's id before destroying keeps
// its destroy and load signals from reaching the handlers. Destroying the window frees the view,
// and the content manager reference taken in make_window is ours to drop.
void Application::Impl::drop_spare() {
  if (spare_timer) g_source_remove(spare_timer);
  spare_timer = 0;
  if (!spare) return;
  std::unique_ptr<Window> w = std::move(spare);
  g_signal_handlers_disconnect_by_data(w->view, GSIZE_TO_POINTER(w->id));
  g_signal_handlers_disconnect_by_data(w->window, GSIZE_TO_POINTER(w->id));
  g_signal_handlers_disconnect_by_data(w->ucm, GSIZE_TO_POINTER(w->id));
  gtk_widget_destroy(w->window);
  g_object_unref(w->ucm);
}

// Shows the window only once. Focus goes to the view so that keyboard input reaches the page.
void Application::Impl::show(uint64_t id) {
  Window* w = find_id(id);
  if (!w || w->shown) return;
  w->shown = true;
  gtk_widget_show_all(w->window);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
}

// Called from the destroy signal. The label is copied first because erase frees the record that
// `w` points to. While exiting, teardown owns the rest, so no event is sent and quit is not called
// again. Closing the last window drops the spare and quits with 0; otherwise a spare is scheduled
// 250 ms later.
void Application::Impl::destroyed(Window* w) {
  cancel_leave(w);
  const std::string label = w->label;
  g_signal_handlers_disconnect_by_data(w->ucm, GSIZE_TO_POINTER(w->id));
  g_object_unref(w->ucm);
  windows.erase(std::remove_if(windows.begin(), windows.end(),
                               [w](const std::unique_ptr<Window>& p) { return p.get() == w; }),
                windows.end());
  if (exiting) return;
  emit("tessera://window-destroyed", {{"label", label}}, std::nullopt);
  if (windows.empty()) {
    drop_spare();
    quit(0);
    return;
  }
  // Soon after a window closed: the next one is often opened again a little later.
  spare_later(250);
}

// Fire and forget: the result and any error are ignored. The floating GVariant from
// g_variant_dict_end is consumed by the call.
void Application::Impl::send_script(Window* w, const char* body, GVariant* args) {
  webkit_web_view_call_async_javascript_function(w->view, body, -1, args, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

// The payload is serialised once for all windows. A null target means every window; a target that
// matches no label sends nothing. The page-side guard skips a page whose bridge object is absent.
void Application::Impl::emit(const std::string& event, const nlohmann::json& payload,
                             const std::optional<std::string>& target) {
  const std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (auto& w : windows) {
    if (target && w->label != *target) continue;
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "name", "s", event.c_str());
    g_variant_dict_insert(&d, "json", "s", text.c_str());
    send_script(w.get(), "if (window.__TESSERA__) window.__TESSERA__.__event(name, json);",
                g_variant_dict_end(&d));
  }
}

// The window is found by label when the message is sent, and a missing one drops it. The id
// becomes a JS number.
void Application::Impl::channel_message(const std::string& label, uint64_t id,
                                        const nlohmann::json& message) {
  Window* w = find(label);
  if (!w) return;
  const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  GVariantDict d;
  g_variant_dict_init(&d, nullptr);
  g_variant_dict_insert(&d, "id", "d", static_cast<double>(id));
  g_variant_dict_insert(&d, "json", "s", text.c_str());
  send_script(w, "if (window.__TESSERA__) window.__TESSERA__.__channel(id, json);",
              g_variant_dict_end(&d));
}

// The reply is made first so that every refusal below is answered through it. The origin is
// checked against the view's current URI at the time of the call.
void Application::Impl::on_message(Window* w, JSCValue* value, WebKitScriptMessageReply* raw) {
  auto reply = std::make_shared<BridgeReply>(raw, jsc_value_get_context(value), w->label);
  // Calls are taken only from pages of the program's own origin.
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !is_own_origin(uri)) {
    reply->reject("bridge call refused: the page is not of the program's origin");
    return;
  }
  // Only string messages are parsed. The key check is done by parse_bridge_message.
  if (!jsc_value_is_string(value)) {
    reply->reject("bridge call refused: malformed message");
    return;
  }
  gchar* text = jsc_value_to_string(value);
  auto msg = parse_bridge_message(text ? text : "", key);
  g_free(text);
  if (!msg) {
    reply->reject(msg.error());
    return;
  }
  route(w, std::move(*msg), std::move(reply));
}

// Names beginning with "plugin:" are checked by the access rules, then split at the first '|'. For
// example, "plugin:event|listen" gives plugin "event" and command "listen", and a name with no '|'
// is not found. Arguments must be an object or null (null stays an empty object); a bytes payload
// is refused.
void Application::Impl::route(Window* w, BridgeMessage msg, std::shared_ptr<Reply> reply) {
  if (msg.cmd.rfind("plugin:", 0) == 0) {
    if (!ctx.access.allows(msg.cmd, w->label, true)) {
      reply->reject(AccessRules::refusal_text(msg.cmd));
      return;
    }
    const size_t bar = msg.cmd.find('|');
    if (bar == std::string::npos) {
      reply->reject(not_found_text(msg.cmd));
      return;
    }
    const std::string plugin = msg.cmd.substr(7, bar - 7);
    PluginCall call{w->label, msg.cmd.substr(bar + 1), nlohmann::json::object(), reply};
    if (auto* args = std::get_if<nlohmann::json>(&msg.payload)) {
      if (args->is_object())
        call.args = std::move(*args);
      else if (!args->is_null()) {
        reply->reject("invalid args for command " + msg.cmd + ": expected an object");
        return;
      }
    } else {
      reply->reject("invalid args for command " + msg.cmd + ": expected an object, got bytes");
      return;
    }
    // Registered plugins are searched in the order they were added, before the core calls, so a
    // plugin with a core name takes its calls.
    for (auto& p : plugins)
      if (p->name() == plugin) {
        p->call(*self, std::move(call));
        return;
      }
    core_call(plugin, std::move(call));
    return;
  }
  command(w, std::move(msg), std::move(reply));
}

// The `text` helper returns only arguments that are strings. Every branch answers the call once,
// and any plugin/command pair that no branch handles falls through to the not-found rejection at
// the end.
void Application::Impl::core_call(const std::string& plugin, PluginCall call) {
  const std::string full = "plugin:" + plugin + "|" + call.command;
  const nlohmann::json& a = call.args;
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = a.find(k);
    if (it != a.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  auto& reply = *call.reply;

  if (plugin == "event") {
    if (call.command == "listen") {
      if (!text("event")) return reply.reject("listen needs an event name");
      // The id only counts up and is not recorded; unlisten answers null for any id.
      return reply.resolve_json(next_listener_id++);
    }
    if (call.command == "unlisten") return reply.resolve("null");
    if (call.command == "emit" || call.command == "emit_to") {
      auto event = text("event");
      if (!event) return reply.reject("emit needs an event name");
      // An absent payload is sent as null.
      nlohmann::json payload = a.contains("payload") ? a.at("payload") : nlohmann::json(nullptr);
      std::optional<std::string> target;
      // The target may be a label string or an object with a string "label".
      if (call.command == "emit_to") {
        auto t = a.find("target");
        if (t != a.end() && t->is_string())
          target = t->get<std::string>();
        else if (t != a.end() && t->is_object() && t->contains("label") &&
                 t->at("label").is_string())
          target = t->at("label").get<std::string>();
        else
          return reply.reject("emit_to needs a target window label");
      }
      emit(*event, payload, target);
      return reply.resolve("null");
    }
  } else if (plugin == "webview" && call.command == "create_webview_window") {
    // Options are read from "options" when it is an object, else from the arguments themselves. A
    // missing or wrongly typed field keeps the WindowOptions default, and create_window still
    // validates everything.
    const nlohmann::json o =
        a.contains("options") && a.at("options").is_object() ? a.at("options") : a;
    WindowOptions options;
    auto get_text = [&](const char* k, std::string& out) {
      if (auto it = o.find(k); it != o.end() && it->is_string()) out = it->get<std::string>();
    };
    auto get_num = [&](const char* k, double& out) {
      if (auto it = o.find(k); it != o.end() && it->is_number()) out = it->get<double>();
    };
    auto get_bool = [&](const char* k, bool& out) {
      if (auto it = o.find(k); it != o.end() && it->is_boolean()) out = it->get<bool>();
    };
    get_text("label", options.label);
    get_text("url", options.url);
    get_text("title", options.title);
    get_num("width", options.width);
    get_num("height", options.height);
    get_bool("resizable", options.resizable);
    get_bool("center", options.center);
    auto r = create_window(options);
    if (!r) return reply.reject(r.error());
    return reply.resolve("null");
  } else if ((plugin == "window" && call.command == "close") ||
             (plugin == "webview" && call.command == "webview_close")) {
    // The label defaults to the calling window. The answer is given first and the destruction is
    // left to an idle turn, so a window closing itself gets its answer before its view goes. The
    // id is looked up again when the idle callback runs.
    std::string label = text("label").value_or(call.window);
    Window* w = find(label);
    if (!w) return reply.reject("window not found: " + label);
    reply.resolve("null");
    uint64_t id = w->id;
    g_idle_add(
        [](gpointer p) -> gboolean {
          if (g_app)
            if (Window* w = impl_of().find_id(GPOINTER_TO_SIZE(p))) gtk_widget_destroy(w->window);
          return G_SOURCE_REMOVE;
        },
        GSIZE_TO_POINTER(id));
    return;
  } else if ((plugin == "window" && call.command == "get_all_windows") ||
             (plugin == "webview" && call.command == "get_all_webviews")) {
    // Labels of the open windows, in the order they were created. The spare is not included.
    nlohmann::json labels = nlohmann::json::array();
    for (auto& w : windows) labels.push_back(w->label);
    return reply.resolve_json(labels);
  } else if (plugin == "app") {
    // Only these three names are answered for "app"; any other falls through to not found.
    if (call.command == "name") return reply.resolve_json(ctx.product.name);
    if (call.command == "version") return reply.resolve_json(ctx.product.version.to_string());
    if (call.command == "identifier") return reply.resolve_json(ctx.config.identifier);
  }
  reply.reject(not_found_text(full));
}

// ---------------------------------------------------------------------------------------------

Builder::Builder() : key_(make_bridge_key()) {}

// Plugins are kept in the order they were added, which is the search order used in route.
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
// not_found may be empty, in which case not_found_text uses its own default wording.
Builder& Builder::command_handler(CommandHandler handler, NotFoundText not_found) {
  handler_ = std::move(handler);
  not_found_ = std::move(not_found);
  return *this;
}

Builder& Builder::immediate_commands(std::vector<std::string> names) {
  immediate_ = std::move(names);
  return *this;
}

// On success this flushes every stdio stream and ends the process with the code, never returning.
// Only a failure to start returns.
Result<void> Builder::run(AppContext context) {
  auto code = run_returning(std::move(context));
  if (!code) return fail(code.error());
  std::fflush(nullptr);
  std::exit(*code);
}

// The builder's plugins and hooks are moved out, so a second run gets none of them. The command
// thread starts before anything else.
Result<int> Builder::run_returning(AppContext context) {
  auto impl = std::make_unique<Application::Impl>();
  impl->ctx = std::move(context);
  impl->key = key_;
  impl->plugins = std::move(plugins_);
  impl->setup = std::move(setup_);
  impl->handler = std::move(handler_);
  impl->not_found = std::move(not_found_);
  impl->immediate_commands = std::move(immediate_);
  try {
    impl->commands = std::make_unique<CommandThread>();
  } catch (const std::system_error& e) {
    return fail(std::string("the command thread could not be started: ") + e.what());
  }
  auto app = std::make_unique<Application>(std::move(impl));
  Application::Impl& im = app->impl();
  // g_app is set before the plugins initialise so that they can use Application::current. The
  // first plugin that fails stops the start-up, and the application is destroyed on return.
  g_app = app.get();

  for (auto& p : im.plugins)
    if (auto r = p->initialise(*app); !r) {
      g_app = nullptr;
      return fail(r.error());
    }

  // Used only before the loop runs: it prints the cause and gives exit code 101.
  auto setup_failure = [&](const std::string& cause) {
    std::fprintf(stderr, "Failed to setup app: %s\n", cause.c_str());
    std::fflush(stderr);
    g_app = nullptr;
    return 101;
  };
  // gtk_init_check fails when no display can be opened. The message names DISPLAY, or "(none)"
  // when it is unset.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return setup_failure(std::string("cannot open display: ") + (display ? display : "(none)"));
  }
  if (auto r = im.init_web_context(); !r) return setup_failure(r.error());
  // gdk_pixbuf_new_from_data does not copy and is given no free function, so the pixbuf borrows
  // ctx.icon.rgba as 8-bit RGBA rows of width*4 bytes.
  if (im.ctx.icon.rgba && im.ctx.icon.width > 0) {
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_data(im.ctx.icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, im.ctx.icon.width,
                                 im.ctx.icon.height, im.ctx.icon.width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  // The loop runs on the default main context, the same context that on_main and the command
  // thread's wake-up use.
  im.loop = g_main_loop_new(nullptr, FALSE);
  // The first turn of the loop creates the configured windows, then runs the setup hook.
  g_idle_add(
      [](gpointer) -> gboolean {
        // Runs once, on the loop's first turn. Windows are created in config order; the first
        // failure stops the rest and skips the setup hook. Either failure marks setup_failed and
        // quits with 101.
        Application::Impl& im = impl_of();
        auto failed = [&](const std::string& cause) {
          std::fprintf(stderr, "Failed to setup app: %s\n", cause.c_str());
          std::fflush(stderr);
          im.setup_failed = true;
          im.quit(101);
        };
        for (const WindowSpec& spec : im.ctx.config.windows) {
          if (!spec.create) continue;
          WindowOptions o{spec.label,  spec.url,       spec.title, spec.width,
                          spec.height, spec.resizable, spec.center};
          if (auto r = im.create_window(o, spec.drag_drop_enabled); !r) {
            failed(r.error());
            return G_SOURCE_REMOVE;
          }
        }
        if (im.setup)
          if (auto r = im.setup(*im.self); !r) failed(r.error());
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // Returns once quit has called g_main_loop_quit.
  g_main_loop_run(im.loop);
  // exiting is set here too, so that the window destructions below send no events and do not call
  // quit again.
  const int code = im.exit_code;
  im.exiting = true;
  // The windows go at once; the command that runs goes on to its end (its files whole) while
  // the loop keeps turning, then the process ends.
  im.drop_spare();
  while (!im.windows.empty()) gtk_widget_destroy(im.windows.back()->window);
  // The loop is turned while the running command ends, so its replies can still be delivered. The
  // blocking iteration returns because finishing wakes the default context.
  im.commands->stop();
  while (!im.commands->finished()) g_main_context_iteration(nullptr, TRUE);
  // The thread has finished its work, so join only collects it.
  im.commands->join();
  // Letting the web context go lets WebKit write web storage out before the process ends.
  g_object_unref(im.web_context);
  im.web_context = nullptr;
  // For half a second, pending sources run and the loop sleeps 5 ms whenever none is ready, giving
  // WebKit's work after the context's release time to finish.
  const gint64 until = g_get_monotonic_time() + 500 * 1000;
  while (g_get_monotonic_time() < until)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  g_main_loop_unref(im.loop);
  im.loop = nullptr;
  g_app = nullptr;
  // The Application and its Impl are destroyed only after g_app has been cleared.
  app.reset();
  return code;
}

// ---------------------------------------------------------------------------------------------

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // The back-pointer is what plugin calls and the setup hook receive as the application.
  impl_->self = this;
}
Application::~Application() = default;
Application* Application::current() {
  return g_app;
}
const AppContext& Application::context() const {
  return impl_->ctx;
}
const std::string& Application::config_folder() const {
  return impl_->config_folder;
}

Result<void> Application::create_window(const WindowOptions& options) {
  return impl_->create_window(options);
}
// Destroys the window at once. destroyed() runs from its destroy signal, and the last window's
// closing quits.
bool Application::close_window(const std::string& label) {
  Window* w = impl_->find(label);
  if (!w) return false;
  gtk_widget_destroy(w->window);
  return true;
}
std::vector<std::string> Application::window_labels() const {
  std::vector<std::string> out;
  for (auto& w : impl_->windows) out.push_back(w->label);
  return out;
}
bool Application::has_window(const std::string& label) const {
  return impl_->find(label);
}
// A spare that exists but has not finished its placeholder load does not count.
bool Application::has_spare_view() const {
  return impl_->spare && impl_->spare->ready;
}

void Application::emit(const std::string& event, const nlohmann::json& payload,
                       const std::optional<std::string>& target) {
  impl_->emit(event, payload, target);
}

// Only the first call counts; quit ignores any later ones.
void Application::exit(int code) {
  impl_->quit(code);
}

// A label with no window is ignored.
void Application::file_drag(const std::string& label, DragKind kind,
                            const std::vector<std::string>& paths, double x, double y) {
  if (Window* w = impl_->find(label)) impl_->file_drag(w, kind, paths, x, y);
}

// `body` is a function body, so "return 1 + 1;" gives the text "2". An unknown label calls `done`
// with the error at once. Otherwise the callback waits on the heap and is freed by unique_ptr in
// the completion. An undefined result, or a value with no JSON form, gives "null".
void Application::evaluate(const std::string& label, const std::string& body, ScriptDone done) {
  Window* w = impl_->find(label);
  if (!w) return done(fail("window not found: " + label));
  auto* heap = new ScriptDone(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(p));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            res, &error);
        if (!v) {
          std::string msg = error ? error->message : "script failed";
          if (error) g_error_free(error);
          return (*done)(fail(msg));
        }
        std::string json = "null";
        if (!jsc_value_is_undefined(v))
          if (gchar* j = jsc_value_to_json(v, 0)) {
            json = j;
            g_free(j);
          }
        g_object_unref(v);
        (*done)(json);
      },
      heap);
}

// Writes the visible region of the view as a PNG. `done` is called exactly once: at once when
// there is no window, or after the snapshot fails, the write fails or the write succeeds.
void Application::snapshot(const std::string& label, const std::string& png_path,
                           std::function<void(Result<void>)> done) {
  Window* w = impl_->find(label);
  if (!w) return done(fail("window not found: " + label));
  struct Job {
    std::string path;
    std::function<void(Result<void>)> done;
  };
  auto* job = new Job{png_path, std::move(done)};
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Job> job(static_cast<Job*>(p));
        GError* error = nullptr;
        cairo_surface_t* s =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!s) {
          std::string msg = error ? error->message : "snapshot failed";
          if (error) g_error_free(error);
          return job->done(fail(msg));
        }
        cairo_status_t st = cairo_surface_write_to_png(s, job->path.c_str());
        cairo_surface_destroy(s);
        if (st != CAIRO_STATUS_SUCCESS) return job->done(fail(cairo_status_to_string(st)));
        job->done({});
      },
      job);
}

// Every hook added here runs on each finished page load of every window, in the order added.
void Application::on_page_loaded(std::function<void(const std::string&, const std::string&)> fn) {
  impl_->page_loaded.push_back(std::move(fn));
}
// Exit hooks run once, in the order added, from the first quit, before the loop is told to stop.
void Application::on_exit(std::function<void(int)> fn) {
  impl_->exit_hooks.push_back(std::move(fn));
}

}  // namespace tessera::shell
