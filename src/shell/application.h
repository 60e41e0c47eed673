#pragma once
// The desktop shell on GTK 3 + WebKitGTK: the application builder, its windows and web views,
// the program's origin (tessera://localhost/) and the local-file scheme (asset://localhost/),
// the call bridge with its access list, events between windows and file drag-and-drop.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "platform/result.h"
#include "shell/context.h"

namespace tessera::shell {

class Application;

// The answer of one page call. Thread-safe; takes one answer, later ones are ignored. A call
// dropped without an answer is rejected with a text.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(std::string json_text) = 0;
  virtual void reject(nlohmann::json value) = 0;
  // A message for a channel the page registered (__TESSERA__.channel), from any thread.
  virtual void channel(uint64_t id, const nlohmann::json& message) = 0;
  void resolve_json(const nlohmann::json& value);
};

struct PluginCall {
  std::string window;   // label of the calling window
  std::string command;  // the part after "|"
  nlohmann::json args;  // always an object
  std::shared_ptr<Reply> reply;
};

// A shell plugin, reached by the pages as "plugin:NAME|COMMAND".
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Called once when the application is built, before the event loop starts.
  virtual Result<void> initialise(Application& app) { return {}; }
  // Handles one call (on the main thread); must answer it exactly once, possibly later.
  virtual void call(Application& app, PluginCall call) = 0;
};

using CommandHandler = std::function<bool(commands::CommandCall)>;
using NotFoundText = std::function<std::string(const std::string&)>;
using SetupHook = std::function<Result<void>(Application&)>;

// Options of a window the pages create.
struct WindowOptions {
  std::string label;
  std::string url = "index.html";
  std::string title = "Tessera";
  double width = 800, height = 600;
  bool resizable = true;
  bool center = false;
};

class Builder {
 public:
  Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  // The handler of every page call that names no plugin. It is called on the shell's command
  // thread, one call at a time in the order of the calls, so that a long command never holds up
  // the windows; its answers are delivered to the pages from the main loop.
  Builder& command_handler(CommandHandler handler, NotFoundText not_found);
  // Commands that the handler only hands over to a task of their own (they wait for the user):
  // called at once on the main thread instead, so that they never wait behind a running job.
  Builder& immediate_commands(std::vector<std::string> names);
  // Builds the application and runs its event loop on this thread. Returns only with an error
  // when the application cannot be built; otherwise the process ends with the loop's exit code.
  // A window of the configuration that cannot be created ends the process with 101 after
  // "Failed to setup app: " and the cause on the error stream.
  Result<void> run(AppContext context);
  // Like run, but returns the exit code instead of ending the process (the test host).
  Result<int> run_returning(AppContext context);

 private:
  std::string key_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  CommandHandler handler_;
  NotFoundText not_found_;
  std::vector<std::string> immediate_;
};

// A file drag over a window, as the shell reports it to the page.
enum class DragKind { enter, over, drop, leave };

class Application {
 public:
  struct Impl;
  explicit Application(std::unique_ptr<Impl> impl);
  ~Application();

  static Application* current();  // the running application (main thread)
  const AppContext& context() const;

  // The per-user folders: config (store files), data (web storage), cache.
  const std::string& config_folder() const;

  // Windows, all on the main thread.
  Result<void> create_window(const WindowOptions& options);
  bool close_window(const std::string& label);
  std::vector<std::string> window_labels() const;
  bool has_window(const std::string& label) const;
  // Whether a hidden view is ready for the next window that shares the web process (tests).
  bool has_spare_view() const;

  // Events: to one window (target) or to all (no target).
  void emit(const std::string& event, const nlohmann::json& payload,
            const std::optional<std::string>& target = std::nullopt);

  // Ends the event loop; the process then ends with `code`, once the command that runs has
  // ended (no further command starts).
  void exit(int code);

  // The drag-and-drop path that the web views' GTK drag handlers use.
  void file_drag(const std::string& label, DragKind kind, const std::vector<std::string>& paths,
                 double x, double y);

  // Test automation (the test host only).
  using ScriptDone = std::function<void(Result<std::string>)>;
  // Runs `body` as an async function body in the window's page; gives the JSON of its result.
  void evaluate(const std::string& label, const std::string& body, ScriptDone done);
  // Writes the visible part of the window's web view to a PNG file.
  void snapshot(const std::string& label, const std::string& png_path,
                std::function<void(Result<void>)> done);
  // Called when a page of a window has finished loading (label, uri).
  void on_page_loaded(std::function<void(const std::string&, const std::string&)> fn);
  // Called just before the loop ends with the exit code.
  void on_exit(std::function<void(int)> fn);

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The process service: "exit" and "restart".
std::unique_ptr<Plugin> make_process_plugin();

// The store service, in the program's per-user folder.
std::unique_ptr<Plugin> make_store_plugin();

struct HttpOptions;
// The updater service with the configuration's settings; `http` lets a test trust its server.
std::unique_ptr<Plugin> make_updater_plugin();
std::unique_ptr<Plugin> make_updater_plugin(const HttpOptions& http,
                                            std::optional<UpdaterSettings> override_settings);

}  // namespace tessera::shell
