#include "app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "commands/dialog.h"
#include "commands/dispatch.h"
#include "config/generate_context.h"
#include "shell/application.h"
#include "shell/file_dialog.h"
#include "shell/runtime.h"

namespace tessera {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(101);
}

Result<void> setup_hook(shell::Application&) {
  return {};
}

struct ContextJob {
  const shell::AssetTable* assets;
  std::optional<shell::AppContext> result;
};

void* context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->result = config::generate_context(job->assets);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "creating the shell configuration failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "creating the shell configuration failed\n");
  }
  return nullptr;
}

// Builds the configuration on a thread of its own with an 8 MiB stack, as the shell needs it.
shell::AppContext build_context() {
  ContextJob job{&config::product_assets(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) +
          " (os error " + std::to_string(rc) + ")");
  pthread_setname_np(thread, "create-context");
  pthread_join(thread, nullptr);
  if (!job.result) fatal("the generated shell configuration failed during its creation");
  return std::move(*job.result);
}

}  // namespace

void run() {
  shell::Builder builder;
  builder.plugin(shell::make_store_plugin());
  builder.plugin(shell::make_updater_plugin());
  builder.plugin(shell::make_process_plugin());
  builder.setup(setup_hook);
  builder.command_handler(commands::command_handler, commands::command_not_found_text);
  // The file dialog answers when the user closes it; it is handed to its task at once.
  builder.immediate_commands({"open_file_dialog"});
  // The runtime of the commands that wait for the user, and the dialog they show.
  commands::set_task_runner(shell::run_task);
  commands::set_file_dialog_service(std::make_shared<shell::GtkFileDialogService>());

  shell::AppContext context = build_context();
  if (auto r = builder.run(std::move(context)); !r)
    fatal("error while running the application: " + r.error());
}

}  // namespace tessera
