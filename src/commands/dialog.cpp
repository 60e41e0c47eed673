/*
 * Answers the `open_file_dialog` command through a dialog service that the shell installs at any
 * time, shared under one mutex. The task body reads the optional starting folder, builds an
 * image-only request and hands the call to the service. The service's completion callback then
 * gives the single answer: the chosen path as a JSON string, or null on cancel. With no service
 * installed, the call is answered null at once.
 */
#include "commands/dialog.h"

#include <mutex>

#include "commands/dispatch_table.h"
#include "json/json.h"

namespace tessera::commands {
namespace {

std::mutex service_mutex;
std::shared_ptr<FileDialogService> installed_service;

// The pointer is copied under the lock, so the service stays alive for this call even if it is
// replaced meanwhile.
std::shared_ptr<FileDialogService> current_service() {
  std::lock_guard lock(service_mutex);
  return installed_service;
}

}  // namespace

void set_file_dialog_service(std::shared_ptr<FileDialogService> service) {
  std::lock_guard lock(service_mutex);
  installed_service = std::move(service);
}

DialogRequest image_dialog_request(const std::optional<std::string>& dir) {
  DialogRequest request;
  request.file_types.push_back({"Images", {"png", "jpg", "jpeg", "bmp", "webp"}});
  // An empty text leaves the folder unset, the same as no `dir`.
  if (dir && !dir->empty()) request.folder = *dir;
  return request;
}

std::string path_to_text(const std::string& bytes) {
  return json::valid_utf8(bytes);
}

void open_file_dialog(CommandCall call) {
  auto args = read_arguments(call, signatures::open_file_dialog);
  if (!args) return answer_failure(call, args.error());
  auto service = current_service();
  if (!service) return answer_success(call, "null");
  // The call waits for the dialog without holding a thread; the service answers when it closes.
  auto shared = std::make_shared<CommandCall>(std::move(call));
  service->show(image_dialog_request(std::get<0>(*args)),
                [shared](std::optional<std::string> path) {
                  answer_success(*shared, path ? json::string_text(path_to_text(*path)) : "null");
                });
}

}  // namespace tessera::commands
