// The three shell plugins as the pages reach them: store, updater and process.
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <glib.h>

#include "shell/application.h"
#include "shell/plugins/store.h"
#include "shell/plugins/updater.h"

extern char** environ;

namespace tessera::shell {
namespace {

// Hands a service result to the page: success as its JSON, failure as the error text.
void answer(Reply& reply, const Result<nlohmann::json>& r) {
  if (r)
    reply.resolve_json(*r);
  else
    reply.reject(r.error());
}

// --- process ---------------------------------------------------------------------------------

// The command line this process was started with, to start it again the same way.
std::vector<std::string> own_arguments() {
  // The file holds the arguments, each ended by a NUL: "app\0--x\0" gives {"app", "--x"}. The
  // final NUL adds no empty argument because start then equals the size, while an empty argument
  // in the middle is kept.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

class ProcessPlugin final : public Plugin {
 public:
  std::string name() const override { return "process"; }
  void call(Application& app, PluginCall call) override {
    if (call.command == "exit") {
      int code = 0;
      // "code" is used only when it is an integer; any other value, or none, exits with 0.
      if (auto c = call.args.find("code"); c != call.args.end() && c->is_number_integer())
        code = c->get<int>();
      // The answer goes out before the exit is requested, so the page still gets it.
      call.reply->resolve("null");
      app.exit(code);
      return;
    }
    if (call.command == "restart") {
      std::vector<std::string> args = own_arguments();
      std::vector<char*> argv;
      // The pointers point into args, which lives until after posix_spawn; argv ends with the null
      // that exec expects.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // The running executable is started through its /proc link, not by searching for argv[0].
      char exe[] = "/proc/self/exe";
      pid_t pid = 0;
      // The new instance is started whether or not it comes up; this one ends with 0 either way.
      posix_spawn(&pid, exe, nullptr, nullptr, argv.data(), environ);
      call.reply->resolve("null");
      app.exit(0);
      return;
    }
    // Unknown commands are rejected with a text of the form "Command plugin:process|NAME not
    // found".
    call.reply->reject("Command plugin:process|" + call.command + " not found");
  }
};

// --- store -----------------------------------------------------------------------------------

class StorePlugin final : public Plugin {
 public:
  std::string name() const override { return "store"; }
  // Fails without an identifier; otherwise the stores live in a folder named by the identifier
  // inside the user config folder that GLib reports. call uses service_, which exists only after
  // this has succeeded.
  Result<void> initialise(Application& app) override {
    const std::string& id = app.context().config.identifier;
    if (id.empty()) return fail("the store needs the application identifier");
    service_ = std::make_unique<StoreService>(std::string(g_get_user_config_dir()) + "/" + id);
    return {};
  }
  void call(Application&, PluginCall call) override {
    answer(*call.reply, service_->call(call.command, call.args));
  }

 private:
  std::unique_ptr<StoreService> service_;
};

// --- updater ---------------------------------------------------------------------------------

class UpdaterPlugin final : public Plugin {
 public:
  UpdaterPlugin(HttpOptions http, std::optional<UpdaterSettings> settings)
      : http_(std::move(http)), override_(std::move(settings)) {}
  std::string name() const override { return "updater"; }

  Result<void> initialise(Application& app) override {
    // Settings given to the constructor replace those of the configuration as a whole.
    UpdaterSettings settings = override_ ? *override_ : app.context().config.updater;
    for (const auto& e : settings.endpoints)
      if (e.rfind("https://", 0) != 0) return fail("the updater endpoint is not HTTPS: " + e);
    if (settings.pubkey.empty()) return fail("the updater has no public key");
    // What earlier runs left when they did not end through exit (killed, crashed, power cut).
    remove_stale_downloads(download_parent());
    // The state is shared, so the detached threads below keep it alive even past the plugin.
    state_ = std::make_shared<State>(
        Updater(std::move(settings), app.context().product.version, update_target(), http_));
    state_->current = app.context().product.version.to_string();
    return {};
  }

  void call(Application& app, PluginCall call) override {
    // Both shared pointers are copied into the threads, which may outlive this call.
    auto state = state_;
    auto reply = call.reply;
    if (call.command == "check") {
      // The network runs off the main thread; the answer goes back through the reply.
      std::thread([state, reply] {
        auto offer = state->updater.check();
        if (!offer) return reply->reject(offer.error());
        if (!*offer) return reply->resolve("null");
        uint64_t rid;
        {
          std::lock_guard lock(state->mutex);
          // Ids start at 1 and only grow, so a rid names one offer for the life of the plugin.
          rid = state->next_id++;
          state->offers[rid] = **offer;
        }
        const UpdateOffer& o = **offer;
        // The page names this offer by rid in later calls; it stays in the map under that id.
        reply->resolve_json({{"rid", rid},
                             {"version", o.version},
                             {"currentVersion", state->current},
                             {"notes", o.notes},
                             {"pub_date", o.pub_date}});
      }).detach();
      return;
    }
    // Every command but check needs the rid of an earlier check, given as an unsigned integer.
    auto rid_it = call.args.find("rid");
    if (rid_it == call.args.end() || !rid_it->is_number_unsigned())
      return reply->reject("updater call without a valid rid");
    const uint64_t rid = rid_it->get<uint64_t>();
    std::optional<UpdateOffer> offer;
    {
      std::lock_guard lock(state->mutex);
      // The offer is copied out under the lock, so the download thread works on its own copy.
      if (auto it = state->offers.find(rid); it != state->offers.end()) offer = it->second;
    }
    if (!offer) return reply->reject("update not found");
    std::optional<uint64_t> channel;
    // A channel id given as onEvent receives each progress message; without one they are dropped.
    if (auto c = call.args.find("onEvent"); c != call.args.end() && c->is_number_unsigned())
      channel = c->get<uint64_t>();

    if (call.command == "download" || call.command == "download_and_install") {
      const bool install = call.command == "download_and_install";
      std::thread([state, reply, rid, offer = *offer, channel, install] {
        auto file = state->updater.download(offer, [&](const nlohmann::json& m) {
          if (channel) reply->channel(*channel, m);
        });
        if (!file) return reply->reject(file.error());
        if (!install) {
          std::lock_guard lock(state->mutex);
          // insert_or_assign replaces an earlier download of the same rid. The move assignment
          // first removes the old file's folder.
          state->downloads.insert_or_assign(rid, std::move(*file));
          reply->resolve("null");
          return;
        }
        run_installer(state, reply, std::move(*file));
      }).detach();
      return;
    }
    if (call.command == "install") {
      std::optional<DownloadedFile> file;
      {
        std::lock_guard lock(state->mutex);
        // The file is taken out of the map under the lock, so a second install for the same rid
        // finds nothing and is rejected.
        auto it = state->downloads.find(rid);
        if (it == state->downloads.end()) return reply->reject("the update was not downloaded");
        file.emplace(std::move(it->second));
        state->downloads.erase(it);
      }
      run_installer(state, reply, std::move(*file));
      return;
    }
    reply->reject("Command plugin:updater|" + call.command + " not found");
    (void)app;
  }

 private:
  // Shared by the plugin and its threads. mutex guards next_id, offers and downloads; updater and
  // current are set in initialise before any thread starts.
  struct State {
    explicit State(Updater u) : updater(std::move(u)) {}
    Updater updater;
    // Overwritten by initialise with the product's version.
    std::string current = "0.1.0";
    std::mutex mutex;
    uint64_t next_id = 1;
    std::map<uint64_t, UpdateOffer> offers;
    std::map<uint64_t, DownloadedFile> downloads;  // verified, not yet installed
  };

  // Starts the verified installer and ends the program with 0.
  static void run_installer(std::shared_ptr<State> state, std::shared_ptr<Reply> reply,
                            DownloadedFile file) {
    auto started = state->updater.start_installer(std::move(file));
    if (!started) return reply->reject(started.error());
    reply->resolve("null");
    // The exit is posted to the main loop, since this can run on a download thread. With no
    // current application, nothing happens.
    g_idle_add(
        [](gpointer) -> gboolean {
          if (Application* app = Application::current()) app->exit(0);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

  HttpOptions http_;
  std::optional<UpdaterSettings> override_;
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Plugin> make_process_plugin() {
  return std::make_unique<ProcessPlugin>();
}
std::unique_ptr<Plugin> make_store_plugin() {
  return std::make_unique<StorePlugin>();
}
// Without arguments, the updater uses default HTTP options and the settings from the
// configuration.
std::unique_ptr<Plugin> make_updater_plugin() {
  return std::make_unique<UpdaterPlugin>(HttpOptions{}, std::nullopt);
}
std::unique_ptr<Plugin> make_updater_plugin(const HttpOptions& http,
                                            std::optional<UpdaterSettings> settings) {
  return std::make_unique<UpdaterPlugin>(http, std::move(settings));
}

}  // namespace tessera::shell
