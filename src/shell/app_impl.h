#pragma once
// The shell's inner parts, shared by its files: the windows, the application's state and the
// helpers that the schemes, the drops, the routing and the command thread use. Main thread only
// unless said otherwise.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/application.h"
#include "shell/bridge.h"

namespace tessera::shell {

inline constexpr const char* kOrigin = "tessera://localhost";

// The running application, set while the loop runs.
extern Application* g_app;

// Runs `fn` on the main loop: at once when called on the main thread inside the loop,
// otherwise queued. Any thread.
void on_main(std::function<void()> fn);

// One thread that runs the pages' commands one at a time, in the order in which they were
// handed over, so that the main loop (which paints the windows and takes their input) never
// waits for a command. Its jobs answer through their replies, which hand the answer back to the
// main loop.
class CommandThread {
 public:
  using Job = std::move_only_function<void()>;
  // The bytes of the calls that may wait behind the running one, counted by their message
  // texts. The pages send one job at a time per tab; their largest call, a bulk run of 10,000
  // images with long paths, is about 10 MiB, so only a page that floods the queue meets the
  // bound. Twice the largest message the bridge takes: a call of any size it takes can wait
  // behind one as large.
  static constexpr size_t kMaxWaitingBytes = 2 * kMaxMessageBytes;
  enum class Posted { queued, full, stopped };

  CommandThread();  // may throw std::system_error when no thread can be started
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues a job that costs `bytes` while it waits. Refused, and the job dropped, once stopped,
  // or when the waiting jobs and this one would together pass kMaxWaitingBytes.
  Posted post(Job job, size_t bytes);
  // No job starts any more; those still queued are dropped (their calls go unanswered). The one
  // that runs goes on to its end.
  void stop();
  // Stopped and no job running. The default main context is woken when this becomes true.
  bool finished() const { return finished_.load(); }
  // Waits for the thread to end (after stop).
  void join();

 private:
  void work();

  struct Waiting {
    Job job;
    size_t bytes;
  };
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Waiting> queue_;
  size_t waiting_bytes_ = 0;
  bool stopping_ = false;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

struct Window {
  uint64_t id = 0;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  // file drag state
  bool drag_active = false;
  bool data_requested = false;
  bool drop_pending = false;
  double last_x = 0, last_y = 0;
  guint leave_timer = 0;
  std::vector<std::string> drag_paths;
  int reloads = 0;
  bool shown = false;    // the window has been shown
  bool related = false;  // its view shares the web process of the first window
  bool ready = false;    // a spare view whose placeholder page has loaded
};

struct Application::Impl {
  AppContext ctx;
  std::string key;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  CommandHandler handler;
  NotFoundText not_found;
  std::vector<std::string> immediate_commands;
  std::unique_ptr<CommandThread> commands;

  Application* self = nullptr;
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<std::unique_ptr<Window>> windows;
  // A hidden view kept ready for the next window that shares the web process (not in `windows`:
  // no call, event or signal of it is handled until a window takes it).
  std::unique_ptr<Window> spare;
  guint spare_timer = 0;
  uint64_t next_window_id = 1;
  uint64_t next_listener_id = 1;
  int exit_code = 0;
  bool exiting = false;
  bool setup_failed = false;
  std::string config_folder, data_folder, cache_folder;
  std::vector<std::function<void(const std::string&, const std::string&)>> page_loaded;
  std::vector<std::function<void(int)>> exit_hooks;

  std::string not_found_text(const std::string& name) const {
    return not_found ? not_found(name) : "Command " + name + " not found";
  }

  Window* find(const std::string& label) {
    for (auto& w : windows)
      if (w->label == label) return w.get();
    return nullptr;
  }
  Window* find_id(uint64_t id) {
    for (auto& w : windows)
      if (w->id == id) return w.get();
    return nullptr;
  }

  void quit(int code) {
    if (exiting) return;
    exiting = true;
    exit_code = code;
    // From now on no command starts; the running one ends before the process does, and a
    // running bulk command starts none of its remaining tasks.
    commands::set_stop_requested(true);
    if (commands) commands->stop();
    for (auto& fn : exit_hooks) fn(code);
    if (loop) g_main_loop_quit(loop);
  }

  Result<void> init_web_context();
  Result<std::unique_ptr<Window>> make_window(bool related);
  Result<void> create_window(const WindowOptions& options, bool drag_drop = true);
  void make_spare();
  // Makes a spare view after `delay_ms`, when there is none.
  void spare_later(guint delay_ms);
  void drop_spare();
  // Shows the window of that id, once.
  void show(uint64_t id);
  void destroyed(Window* w);
  void send_script(Window* w, const char* body, GVariant* args);
  void emit(const std::string& event, const nlohmann::json& payload,
            const std::optional<std::string>& target);
  void channel_message(const std::string& label, uint64_t id, const nlohmann::json& message);
  void on_message(Window* w, JSCValue* value, WebKitScriptMessageReply* reply);
  void route(Window* w, BridgeMessage msg, std::shared_ptr<Reply> reply);
  void core_call(const std::string& plugin, PluginCall call);
  // An image command (a name without "plugin:"), handed to the command handler on the command
  // thread, or at once on the main thread for the immediate ones.
  void command(Window* w, BridgeMessage msg, std::shared_ptr<Reply> reply);
  void file_drag(Window* w, DragKind kind, const std::vector<std::string>& paths, double x,
                 double y);
};

inline Application::Impl& impl_of() {
  return g_app->impl();
}

// The program's two schemes on a web context: its origin tessera:// and the local files asset://.
void register_schemes(WebKitWebContext* context);

// Which navigations a web view may make.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer);

// File drag-and-drop on the web view of window `data` (its id).
void connect_drops(WebKitWebView* view, gpointer data);
void cancel_leave(Window* w);

}  // namespace tessera::shell
