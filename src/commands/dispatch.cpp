#include "commands/dispatch.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "commands/dispatch_table.h"

// Command bodies; include a command's header when adding its entry below.
#include "commands/crop.h"
#include "commands/dialog.h"
#include "commands/info.h"
#include "commands/jobs.h"
#include "commands/watermark.h"

namespace tessera::commands {

namespace {

// The registered commands, one entry each, matched by exact name.
//
// To add a command, include its header above and add one line here with its argument list
// from `signatures` (dispatch_table.h) and its body:
//   command(signatures::get_image_info, get_image_info),
// The body takes the arguments in the listed order and returns Result<T> (std::string,
// std::uint64_t, ImageInfo, std::vector<ImageInfo>, FolderStats, std::monostate or void).
// `open_file_dialog` runs as a task on the task runner:
//   task_command(signatures::open_file_dialog, open_file_dialog),
// A command whose body is not built yet has no entry, so its name is declined.
const std::vector<CommandEntry>& registered_commands() {
  static const std::vector<CommandEntry> table = {
      command(signatures::get_image_info, get_image_info),
      command(signatures::get_folder_images, get_folder_images),
      command(signatures::get_folder_stats, get_folder_stats),
      command(signatures::get_image_thumbnail, get_image_thumbnail),
      command(signatures::get_image_data_url, get_image_data_url),
      command(signatures::get_crop_preview, get_crop_preview),
      command(signatures::crop_single, crop_single),
      command(signatures::crop_bulk, crop_bulk),
      command(signatures::get_merge_preview, get_merge_preview),
      command(signatures::merge_single, merge_single),
      command(signatures::merge_bulk, merge_bulk),
      command(signatures::reduce_single, reduce_single),
      command(signatures::reduce_bulk, reduce_bulk),
      command(signatures::open_in_explorer, open_in_explorer),
      task_command(signatures::open_file_dialog, open_file_dialog),
      // one entry per command, e.g. command(signatures::get_image_info, get_image_info),
  };
  return table;
}

std::mutex runner_mutex;
TaskRunner installed_runner;
std::atomic<bool> stopping{false};

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail) {
  std::string out = "invalid args `";
  out.append(key);
  out += "` for command `";
  out.append(command);
  out += "`: ";
  out.append(detail);
  return out;
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command);
  out += " missing required key ";
  out.append(key);
  return out;
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command);
  out += " expected a value for key ";
  out.append(key);
  out += " but the IPC call used a bytes payload";
  return out;
}

std::string command_not_found_text(const std::string& name) {
  return "Command " + name + " not found";
}

Result<const Json*> find_argument(const CommandCall& call, std::string_view key) {
  if (std::holds_alternative<RawBytes>(call.payload))
    return fail(bytes_payload_detail(call.name, key));
  const Json& payload = std::get<Json>(call.payload);
  if (!payload.is_object()) return nullptr;
  const auto& members = payload.get_ref<const Json::object_t&>();
  const auto it = members.find(key);
  if (it == members.end()) return nullptr;
  return &it->second;
}

void answer_success(CommandCall& call, std::string json_text) {
  if (auto channel = std::move(call.answer)) channel->resolve(std::move(json_text));
}

void answer_failure(CommandCall& call, std::string_view text) {
  // Error texts may carry file names that are not UTF-8; the answer must stay valid JSON.
  if (auto channel = std::move(call.answer)) channel->reject(Json(json::valid_utf8(text)));
}

void set_task_runner(TaskRunner runner) {
  std::lock_guard lock(runner_mutex);
  installed_runner = std::move(runner);
}

void set_stop_requested(bool stop) {
  stopping.store(stop, std::memory_order_relaxed);
}

bool stop_requested() {
  return stopping.load(std::memory_order_relaxed);
}

void start_task(std::function<void()> task) {
  TaskRunner runner;
  {
    std::lock_guard lock(runner_mutex);
    runner = installed_runner;
  }
  if (runner) {
    runner(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
}

bool dispatch_with(std::span<const CommandEntry> table, CommandCall call) {
  for (const auto& entry : table) {
    if (entry.name == call.name) {
      entry.run(std::move(call));
      return true;
    }
  }
  return false;
}

std::span<const CommandEntry> command_table() {
  return registered_commands();
}

bool dispatch_command(CommandCall call) {
  return dispatch_with(command_table(), std::move(call));
}

}  // namespace tessera::commands
