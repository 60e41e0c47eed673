/*
 * Shows non-modal GTK choosers for opening one file and reports the chosen path, or none, to a
 * callback. show may run on any thread: it hands the request to the default main context, where
 * show_on_main builds the chooser and appends it to State's list. A response, or finish with an
 * index into that list, either opens a chosen folder inside the same dialog or closes the dialog
 * and calls its callback. Callbacks hold State through weak pointers, so once the service is gone
 * a pending show answers with no path and responses are ignored; the destructor closes open
 * dialogs with no path.
 */
#include "shell/file_dialog.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <list>
#include <mutex>

namespace tessera::shell {

struct GtkFileDialogService::State {
  struct Dialog {
    GtkFileChooserNative* chooser = nullptr;
    commands::DialogRequest request;
    std::string filter_name;
    std::vector<std::string> patterns;
    std::function<void(std::optional<std::string>)> done;
  };
  std::list<Dialog> dialogs;  // main thread only

  // The dialog offers image files: a folder it is given (a path typed with Return can end so)
  // is opened in the dialog instead, as a double click on it does. True when it was a folder.
  static bool open_folder(GtkFileChooserNative* chooser, const std::optional<std::string>& path) {
    // A missing path or one that is not a folder returns false, leaving the caller to close the
    // dialog; a folder keeps the dialog and its callback alive.
    if (!path || !g_file_test(path->c_str(), G_FILE_TEST_IS_DIR)) return false;
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), path->c_str());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return true;
  }

  // The callback is moved out and the entry erased before done runs, so the callback runs once and
  // a done that shows another dialog sees a consistent list.
  void close(std::list<Dialog>::iterator it, std::optional<std::string> path) {
    auto done = std::move(it->done);
    GtkFileChooserNative* chooser = it->chooser;
    dialogs.erase(it);
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser));
    g_object_unref(chooser);
    if (done) done(std::move(path));
  }
};

namespace {

struct ShowJob {
  std::weak_ptr<GtkFileDialogService::State> state;
  commands::DialogRequest request;
  std::function<void(std::optional<std::string>)> done;
};

struct ResponseData {
  std::weak_ptr<GtkFileDialogService::State> state;
  GtkFileChooserNative* chooser;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer p) {
  auto* data = static_cast<ResponseData*>(p);
  auto state = data->state.lock();
  // Without the service there is no one left to answer.
  if (!state) return;
  auto it = std::find_if(state->dialogs.begin(), state->dialogs.end(),
                         [&](const auto& d) { return GTK_NATIVE_DIALOG(d.chooser) == dialog; });
  // A chooser not in the list has already been closed.
  if (it == state->dialogs.end()) return;
  std::optional<std::string> path;
  // Cancel or closing the window leaves path empty, so done gets no path.
  if (response == GTK_RESPONSE_ACCEPT)
    if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = f;
      g_free(f);
    }
  if (GtkFileDialogService::State::open_folder(it->chooser, path)) return;
  state->close(it, std::move(path));
}

gboolean show_on_main(gpointer p) {
  // Takes ownership of the job that show allocated, so it is freed on every return.
  std::unique_ptr<ShowJob> job(static_cast<ShowJob*>(p));
  auto state = job->state.lock();
  if (!state) {
    job->done(std::nullopt);
    return G_SOURCE_REMOVE;
  }
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  if (!chooser) {
    job->done(std::nullopt);
    return G_SOURCE_REMOVE;
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), FALSE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  GtkFileDialogService::State::Dialog d;
  d.chooser = chooser;
  for (const auto& entry : job->request.file_types) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.name.c_str());
    for (const auto& ext : entry.extensions) {
      std::string pattern = case_insensitive_pattern(ext);
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      // Patterns are kept only while no filter name has been stored, which normally means only the
      // first filter's reach open_dialogs.
      if (d.filter_name.empty()) d.patterns.push_back(pattern);
    }
    if (d.filter_name.empty()) d.filter_name = entry.name;
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
  }
  // A folder that does not exist is ignored: the chooser opens where GTK chooses.
  if (job->request.folder && !job->request.folder->empty() &&
      g_file_test(job->request.folder->c_str(), G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), job->request.folder->c_str());
  d.request = std::move(job->request);
  d.done = std::move(job->done);
  state->dialogs.push_back(std::move(d));
  // The ResponseData is deleted by the closure's destroy notify when the handler is disconnected,
  // at the latest when the chooser is finalized.
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(on_response), new ResponseData{state, chooser},
      [](gpointer p, GClosure*) { delete static_cast<ResponseData*>(p); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return G_SOURCE_REMOVE;
}

}  // namespace

// Each letter becomes a class of both cases, so "Png" gives "*.[pP][nN][gG]"; other characters
// pass through, so an empty extension gives "*.".
std::string case_insensitive_pattern(const std::string& extension) {
  std::string p = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

GtkFileDialogService::GtkFileDialogService() : state_(std::make_shared<State>()) {}

// close erases the first entry each time, so the loop ends; every waiting done receives no path.
GtkFileDialogService::~GtkFileDialogService() {
  while (!state_->dialogs.empty()) state_->close(state_->dialogs.begin(), std::nullopt);
}

// g_main_context_invoke runs show_on_main at once when the caller can own the default context,
// otherwise on a later main-loop iteration.
void GtkFileDialogService::show(commands::DialogRequest request,
                                std::function<void(std::optional<std::string>)> done) {
  auto* job = new ShowJob{state_, std::move(request), std::move(done)};
  g_main_context_invoke(nullptr, show_on_main, job);
}

// Reads the list without a lock, so it belongs on the main thread like the list itself.
std::vector<GtkFileDialogService::OpenDialog> GtkFileDialogService::open_dialogs() const {
  std::vector<OpenDialog> out;
  for (const auto& d : state_->dialogs) {
    OpenDialog o{d.request, d.filter_name, d.patterns, {}};
    if (gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d.chooser))) {
      o.current_folder = f;
      g_free(f);
    }
    out.push_back(std::move(o));
  }
  return out;
}

// The index counts from the oldest open dialog, in open_dialogs' order. Only an out-of-range index
// returns false; a folder path that reopens the dialog still returns true.
bool GtkFileDialogService::finish(size_t index, std::optional<std::string> path) {
  if (index >= state_->dialogs.size()) return false;
  auto it = state_->dialogs.begin();
  std::advance(it, index);
  if (!State::open_folder(it->chooser, path)) state_->close(it, std::move(path));
  return true;
}

}  // namespace tessera::shell
