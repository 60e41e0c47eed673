// The shell's test host. It runs the shell exactly as the program does (same plugins, same
// configuration), plus a control channel: one JSON object per line on stdin, one per line on
// stdout.
//
// Options:
//   --pages test|product        the embedded pages to serve (default: the tests' own pages)
//   --updater-endpoint URL      replaces the configured endpoints (repeatable)
//   --updater-ca FILE           trusts this certificate for the updater's HTTPS
//   --updater-pubkey BASE64     replaces the configured public key
//   --no-dialog                 installs no file dialog service (every dialog answers null)
//   --drag-source X Y PATH...   instead of the shell: a window at (X, Y) to drag PATH... from
//
// Requests {"id": N, "op": ...}; each gets {"id": N, "ok": value} or {"id": N, "err": text}:
//   {"op":"eval","window":L,"script":"return 1 + 1"}    an async function body in the page
//   {"op":"snapshot","window":L,"path":"/tmp/x.png"}     the visible web view as PNG
//   {"op":"windows"}                                     the labels of the open windows
//   {"op":"drag","window":L,"kind":"enter|over|drop|leave","paths":[...],"x":1,"y":2}
//   {"op":"emit","event":E,"payload":P,"target":L?}
//   {"op":"dialogs"}         the open file dialogs: [{folder, current_folder, filter, patterns}]
//   {"op":"dialog_finish","index":0,"path":"/x.png" | null}
//   {"op":"close","window":L}
//   {"op":"quit","code":0}
//   {"op":"release","name":N}     lets the "test_hold" command of that name end, or the held
//                                 command N run
//   {"op":"hold","command":N}     the next call of command N (one of the command thread's, the
//                                 program's own or a test one) waits, on the command thread and
//                                 before its arguments are read, until "release" names N
// Unsolicited lines: {"event":"ready"}, {"event":"loaded","window":L,"uri":U},
// {"event":"exit","code":N}, {"event":"hold","name":N,"phase":"start|end"}.
//
// Test commands beside the program's own: "test_echo" answers its arguments, "test_fail"
// rejects with args.text, "test_slow" answers args.value after args.ms milliseconds (from a
// worker thread), "test_repeat" answers args.text repeated args.times times, "test_hold" keeps the
// thread that runs it (the command thread) until the control channel releases args.name, then
// answers args.name; "test_where" answers whether it ran on the main thread;
// "test_open_file_dialog" hands the call to the file dialog task as the dispatcher does for
// "open_file_dialog".
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "commands/dialog.h"
#include "commands/dispatch.h"
#include "config/generate_context.h"
#include "shell/application.h"
#include "shell/file_dialog.h"
#include "shell/plugins/updater.h"
#include "shell/runtime.h"

namespace tessera::config {
const shell::AssetTable& test_assets();
}

using nlohmann::json;
using namespace tessera;

namespace {

std::shared_ptr<shell::GtkFileDialogService> g_dialogs;

void send(const json& j) {
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void ok(const json& id, const json& value) {
  send({{"id", id}, {"ok", value}});
}
void err(const json& id, const std::string& text) {
  send({{"id", id}, {"err", text}});
}

// The names that "release" has let go, for "test_hold" and the held commands.
std::mutex g_hold_mutex;
std::condition_variable g_hold_released;
std::set<std::string> g_released;
// The commands whose next call "hold" has asked to keep waiting.
std::set<std::string> g_holds;

// On the command thread: a call of a command that "hold" named waits until it is released, so
// that a test can act while the page waits for a job, however fast the machine would run it.
void wait_if_held(const std::string& name) {
  {
    std::lock_guard lock(g_hold_mutex);
    if (g_holds.erase(name) == 0) return;
  }
  send({{"event", "hold"}, {"name", name}, {"phase", "start"}});
  {
    std::unique_lock lock(g_hold_mutex);
    g_hold_released.wait(lock, [&] { return g_released.count(name) > 0; });
    g_released.erase(name);  // a later hold of the same command waits again
  }
  send({{"event", "hold"}, {"name", name}, {"phase", "end"}});
}

bool test_command(commands::CommandCall& call) {
  const json* args = std::get_if<json>(&call.payload);
  if (call.name == "test_echo") {
    call.answer->resolve(args ? args->dump() : "null");
    return true;
  }
  if (call.name == "test_fail") {
    call.answer->reject(args && args->contains("text") ? (*args)["text"] : json("failed"));
    return true;
  }
  if (call.name == "test_slow") {
    int ms = args ? args->value("ms", 100) : 100;
    json value = args && args->contains("value") ? (*args)["value"] : json(nullptr);
    std::shared_ptr<commands::AnswerChannel> answer(std::move(call.answer));
    std::thread([answer, ms, value] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      answer->resolve(value.dump());
    }).detach();
    return true;
  }
  if (call.name == "test_hold") {
    const std::string name = args ? args->value("name", "") : "";
    send({{"event", "hold"}, {"name", name}, {"phase", "start"}});
    {
      std::unique_lock lock(g_hold_mutex);
      g_hold_released.wait(lock, [&] { return g_released.count(name) > 0; });
    }
    send({{"event", "hold"}, {"name", name}, {"phase", "end"}});
    call.answer->resolve(json(name).dump());
    return true;
  }
  if (call.name == "test_repeat") {
    std::string text = args ? args->value("text", "") : "", out;
    const size_t times = args ? args->value("times", size_t{0}) : 0;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) out += text;
    call.answer->resolve(json(out).dump());
    return true;
  }
  if (call.name == "test_where") {
    call.answer->resolve(g_main_context_is_owner(nullptr) ? "\"main\"" : "\"elsewhere\"");
    return true;
  }
  if (call.name == "test_open_file_dialog") {
    // The dispatcher's hand-over of the dialog command: the whole call, to a task.
    call.name = "open_file_dialog";
    auto shared = std::make_shared<commands::CommandCall>(std::move(call));
    shell::run_task([shared] { commands::open_file_dialog(std::move(*shared)); });
    return true;
  }
  return false;
}

uint64_t g_next_eval = 1;

void poll_eval(json id, std::string window, std::string slot) {
  shell::Application* app = shell::Application::current();
  if (!app) return;
  const std::string read = "const s = window.__tessera_eval && " + slot +
                           "; if (!s) return 'gone'; if ('ok' in s || 'err' in s) { delete " +
                           slot + "; return JSON.stringify(s); } return 'pending';";
  app->evaluate(window, read, [id, window, slot](Result<std::string> r) {
    if (!r) return err(id, r.error());
    json text = json::parse(*r, nullptr, false);
    if (text == "gone") return err(id, "the page went away");
    json outcome = text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : json();
    if (!outcome.is_object()) {
      // Not ready yet (or the answer was lost on the way): ask again shortly.
      auto* args = new std::tuple<json, std::string, std::string>(id, window, slot);
      g_timeout_add(
          10,
          [](gpointer p) -> gboolean {
            std::unique_ptr<std::tuple<json, std::string, std::string>> a(
                static_cast<std::tuple<json, std::string, std::string>*>(p));
            poll_eval(std::get<0>(*a), std::get<1>(*a), std::get<2>(*a));
            return G_SOURCE_REMOVE;
          },
          args);
      return;
    }
    if (outcome.contains("err")) return err(id, outcome["err"].get<std::string>());
    json v = json::parse(outcome["ok"].get<std::string>(), nullptr, false);
    ok(id, v.is_discarded() ? json(nullptr) : v);
  });
}

void handle(shell::Application& app, const json& req) {
  json id = req.value("id", json(nullptr));
  std::string op = req.value("op", "");
  std::string window = req.value("window", "main");
  if (op == "eval") {
    // The script runs as an async function in the page, which keeps its outcome as JSON text
    // in a slot; the host reads the slot back with short synchronous calls until it is filled.
    const uint64_t n = g_next_eval++;
    const std::string slot = "window.__tessera_eval[" + std::to_string(n) + "]";
    const std::string start =
        "window.__tessera_eval = window.__tessera_eval || {}; const slot = {}; " + slot +
        " = slot;\n(async () => {\n" + req.value("script", "return null;") +
        "\n})().then(v => { slot.ok = JSON.stringify(v === undefined ? null : v); },"
        " e => { slot.err = String(e); });\nreturn 'started';";
    app.evaluate(window, start, [id, window, slot](Result<std::string> r) {
      if (!r) return err(id, r.error());
      poll_eval(id, window, slot);
    });
  } else if (op == "snapshot") {
    app.snapshot(window, req.value("path", ""), [id](Result<void> r) {
      if (!r) return err(id, r.error());
      ok(id, nullptr);
    });
  } else if (op == "windows") {
    ok(id, app.window_labels());
  } else if (op == "spare") {
    ok(id, app.has_spare_view());
  } else if (op == "drag") {
    std::string kind = req.value("kind", "");
    shell::DragKind k = kind == "enter"  ? shell::DragKind::enter
                        : kind == "over" ? shell::DragKind::over
                        : kind == "drop" ? shell::DragKind::drop
                                         : shell::DragKind::leave;
    std::vector<std::string> paths = req.value("paths", std::vector<std::string>{});
    app.file_drag(window, k, paths, req.value("x", 0.0), req.value("y", 0.0));
    ok(id, nullptr);
  } else if (op == "emit") {
    std::optional<std::string> target;
    if (req.contains("target") && req["target"].is_string()) target = req["target"];
    app.emit(req.value("event", ""), req.value("payload", json(nullptr)), target);
    ok(id, nullptr);
  } else if (op == "dialogs") {
    json list = json::array();
    if (g_dialogs)
      for (const auto& d : g_dialogs->open_dialogs())
        list.push_back({{"folder", d.request.folder ? json(*d.request.folder) : json(nullptr)},
                        {"current_folder", d.current_folder},
                        {"filter", d.filter_name},
                        {"patterns", d.patterns}});
    ok(id, list);
  } else if (op == "dialog_finish") {
    std::optional<std::string> path;
    if (req.contains("path") && req["path"].is_string()) path = req["path"].get<std::string>();
    if (!g_dialogs || !g_dialogs->finish(req.value("index", 0), path))
      return err(id, "no such dialog");
    ok(id, nullptr);
  } else if (op == "close") {
    if (!app.close_window(window)) return err(id, "no such window");
    ok(id, nullptr);
  } else if (op == "release") {
    {
      std::lock_guard lock(g_hold_mutex);
      g_released.insert(req.value("name", ""));
    }
    g_hold_released.notify_all();
    ok(id, nullptr);
  } else if (op == "hold") {
    {
      std::lock_guard lock(g_hold_mutex);
      g_holds.insert(req.value("command", ""));
    }
    ok(id, nullptr);
  } else if (op == "quit") {
    ok(id, nullptr);
    app.exit(req.value("code", 0));
  } else {
    err(id, "unknown op: " + op);
  }
}

gboolean on_stdin(GIOChannel* channel, GIOCondition cond, gpointer) {
  shell::Application* app = shell::Application::current();
  gchar* line = nullptr;
  gsize len = 0;
  GIOStatus st = g_io_channel_read_line(channel, &line, &len, nullptr, nullptr);
  if (st == G_IO_STATUS_EOF || (cond & (G_IO_HUP | G_IO_ERR))) {
    if (app) app->exit(0);  // the test went away
    return G_SOURCE_REMOVE;
  }
  if (st == G_IO_STATUS_NORMAL && line && app) {
    json req = json::parse(line, nullptr, false);
    if (req.is_object())
      handle(*app, req);
    else
      send({{"error", "malformed request"}});
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// `--drag-source X Y PATH...`: a small window at (X, Y) whose button drags the files PATH...
// as a file manager would, for tests that drop files on the shell from another program.
int drag_source(int argc, char** argv) {
  if (argc < 5 || !gtk_init_check(nullptr, nullptr)) return 2;
  static std::vector<std::string> uris;
  for (int i = 4; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri) uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 100);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  GtkWidget* button = gtk_button_new_with_label("files");
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(button, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(
      button, "drag-data-get",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
        std::vector<gchar*> list;
        for (auto& u : uris) list.push_back(u.data());
        list.push_back(nullptr);
        gtk_selection_data_set_uris(data, list.data());
      }),
      nullptr);
  g_signal_connect(window, "map-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     send({{"event", "ready"}});
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), button);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--drag-source") return drag_source(argc, argv);
  std::string pages = "test";
  std::vector<std::string> endpoints;
  std::string ca, pubkey;
  bool dialog = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--pages")
      pages = next();
    else if (a == "--updater-endpoint")
      endpoints.push_back(next());
    else if (a == "--updater-ca")
      ca = next();
    else if (a == "--updater-pubkey")
      pubkey = next();
    else if (a == "--no-dialog")
      dialog = false;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }

  shell::AppContext context = config::generate_context(
      pages == "product" ? &config::product_assets() : &config::test_assets());
  std::optional<shell::UpdaterSettings> updater;
  shell::HttpOptions http;
  http.ca_file = ca;
  if (!endpoints.empty() || !pubkey.empty()) {
    shell::UpdaterSettings s = context.config.updater;
    if (!endpoints.empty()) s.endpoints = endpoints;
    if (!pubkey.empty()) s.pubkey = pubkey;
    updater = s;
  }

  shell::Builder builder;
  builder.plugin(shell::make_store_plugin());
  builder.plugin(shell::make_updater_plugin(http, updater));
  builder.plugin(shell::make_process_plugin());
  builder.setup([](shell::Application& app) -> Result<void> {
    app.on_page_loaded([](const std::string& label, const std::string& uri) {
      send({{"event", "loaded"}, {"window", label}, {"uri", uri}});
    });
    app.on_exit([](int code) { send({{"event", "exit"}, {"code", code}}); });
    GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
    g_io_channel_unref(in);
    send({{"event", "ready"}});
    return {};
  });
  builder.command_handler(
      [](commands::CommandCall call) {
        wait_if_held(call.name);
        if (test_command(call)) return true;
        return commands::command_handler(std::move(call));
      },
      commands::command_not_found_text);
  builder.immediate_commands({"open_file_dialog", "test_open_file_dialog"});
  commands::set_task_runner(shell::run_task);
  if (dialog) {
    g_dialogs = std::make_shared<shell::GtkFileDialogService>();
    commands::set_file_dialog_service(g_dialogs);
  }
  auto code = builder.run_returning(std::move(context));
  commands::set_file_dialog_service(nullptr);
  g_dialogs.reset();
  if (!code) {
    std::fprintf(stderr, "error while running the application: %s\n", code.error().c_str());
    return 101;
  }
  return *code;
}
