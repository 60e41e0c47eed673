#pragma once
// The native file chooser (GtkFileChooserNative), non-modal, driven from the main loop.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dialog.h"

namespace tessera::shell {

class GtkFileDialogService final : public commands::FileDialogService {
 public:
  GtkFileDialogService();
  ~GtkFileDialogService() override;
  // Any thread: the dialog is created and shown on the main loop; no owner window.
  void show(commands::DialogRequest request,
            std::function<void(std::optional<std::string>)> done) override;

  // For the test host, on the main thread: the dialogs that are open, oldest first, and a way
  // to close one as if the user had chosen `path` (or cancelled, with none); a folder is opened
  // in the dialog instead, as the dialog does with a folder the user chooses.
  struct OpenDialog {
    commands::DialogRequest request;
    std::string filter_name;
    std::vector<std::string> patterns;
    std::string current_folder;  // the folder the chooser shows
  };
  std::vector<OpenDialog> open_dialogs() const;
  bool finish(size_t index, std::optional<std::string> path);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The case-insensitive glob of an extension for GTK's file filter: "png" -> "*.[pP][nN][gG]".
std::string case_insensitive_pattern(const std::string& extension);

}  // namespace tessera::shell
