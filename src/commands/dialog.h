#pragma once
// `open_file_dialog`: asks the user for one image file through the native file chooser.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.h"

namespace tessera::commands {

// One file-type entry of the dialog: a name and its extensions (without the dot).
struct FileTypeEntry {
  std::string name;
  std::vector<std::string> extensions;
};

// What the dialog shows. Title, owner window and preset file name are never set.
struct DialogRequest {
  std::vector<FileTypeEntry> file_types;
  std::optional<std::string> folder;  // starting folder; ignored by the service when it is missing
};

// The native file dialog, provided by the shell. `show` returns at once; `done` is called exactly
// once, from any thread, when the dialog has closed: the chosen path as the file system gives it
// (bytes, not necessarily UTF-8), or none on a cancel or when the dialog could not be shown.
class FileDialogService {
 public:
  virtual ~FileDialogService() = default;
  virtual void show(DialogRequest request,
                    std::function<void(std::optional<std::string>)> done) = 0;
};

// Installed by the shell at start-up; without a service every dialog answers null.
void set_file_dialog_service(std::shared_ptr<FileDialogService> service);

// The request of `open_file_dialog` for a starting folder (none or an empty text: no folder).
DialogRequest image_dialog_request(const std::optional<std::string>& dir);

// The task body, run on the task runner with the whole call: reads `dir`, shows the dialog and
// answers the call when the dialog closes (the path as a JSON string, or null).
void open_file_dialog(CommandCall call);

// A file-system path as UTF-8 text: every byte sequence that is not valid UTF-8 becomes U+FFFD.
std::string path_to_text(const std::string& bytes);

}  // namespace tessera::commands
