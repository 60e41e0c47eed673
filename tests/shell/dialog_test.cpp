// The file-open dialog command on a fake dialog service: its request, its answers, and the
// texts of a refused `dir`; and GTK's chooser itself under a private X server, driven by keys.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>

#include "commands/dialog.h"
#include "harness.h"
#include "shell/file_dialog.h"

namespace {

using namespace tessera::commands;
using shell_test::json;

struct Answer {
  std::optional<std::string> ok;
  std::optional<json> err;
};

class Channel final : public AnswerChannel {
 public:
  explicit Channel(std::shared_ptr<std::vector<Answer>> log) : log_(std::move(log)) {}
  void resolve(std::string json_text) override { log_->push_back({json_text, std::nullopt}); }
  void reject(nlohmann::json value) override { log_->push_back({std::nullopt, value}); }

 private:
  std::shared_ptr<std::vector<Answer>> log_;
};

class FakeDialogs final : public FileDialogService {
 public:
  void show(DialogRequest request, std::function<void(std::optional<std::string>)> done) override {
    requests.push_back(std::move(request));
    pending.push_back(std::move(done));
  }
  std::vector<DialogRequest> requests;
  std::vector<std::function<void(std::optional<std::string>)>> pending;
};

struct DialogTest : ::testing::Test {
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<std::vector<Answer>> answers = std::make_shared<std::vector<Answer>>();
  void SetUp() override { set_file_dialog_service(dialogs); }
  void TearDown() override { set_file_dialog_service(nullptr); }
  void call(std::variant<json, RawBytes> payload) {
    CommandCall c;
    c.window = "main";
    c.name = "open_file_dialog";
    c.payload = std::move(payload);
    c.answer = std::make_unique<Channel>(answers);
    open_file_dialog(std::move(c));
  }
};

TEST_F(DialogTest, StartingFolderOnlyForANonEmptyText) {
  call(json::object());
  call(json{{"dir", nullptr}});
  call(json{{"dir", ""}});
  call(json{{"dir", "/home/u/pics"}, {"other", 1}});
  call(json::array());  // not an object: no `dir`
  ASSERT_EQ(dialogs->requests.size(), 5u);
  for (size_t i : {0, 1, 2, 4}) EXPECT_FALSE(dialogs->requests[i].folder) << i;
  EXPECT_EQ(dialogs->requests[3].folder, "/home/u/pics");
  for (const auto& r : dialogs->requests) {
    ASSERT_EQ(r.file_types.size(), 1u);
    EXPECT_EQ(r.file_types[0].name, "Images");
    EXPECT_EQ(r.file_types[0].extensions,
              (std::vector<std::string>{"png", "jpg", "jpeg", "bmp", "webp"}));
  }
  EXPECT_TRUE(answers->empty());  // nothing answered before the dialogs close
}

TEST_F(DialogTest, AnswersWhenEachDialogCloses) {
  call(json::object());
  call(json::object());
  ASSERT_EQ(dialogs->pending.size(), 2u);  // two calls, two dialogs at once
  dialogs->pending[1](std::nullopt);
  dialogs->pending[0](std::string("/home/u/pics/a \"b\".png"));
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_EQ((*answers)[0].ok, "null");
  ASSERT_TRUE((*answers)[1].ok);
  EXPECT_EQ(json::parse(*(*answers)[1].ok), "/home/u/pics/a \"b\".png");
}

TEST_F(DialogTest, PathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  call(json::object());
  dialogs->pending[0](
      std::string("/tmp/a\xff\xfe"
                  "b.png"));
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_EQ(json::parse(*(*answers)[0].ok),
            "/tmp/a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b.png");
  EXPECT_EQ(path_to_text("/ok/ü.png"), "/ok/ü.png");
}

TEST_F(DialogTest, RefusedDirShowsNoDialog) {
  call(json{{"dir", 5}});
  call(RawBytes{1, 2});
  EXPECT_TRUE(dialogs->requests.empty());
  ASSERT_EQ(answers->size(), 2u);
  ASSERT_TRUE((*answers)[0].err);
  EXPECT_EQ(*(*answers)[0].err,
            "invalid args `dir` for command `open_file_dialog`: invalid type: integer `5`, "
            "expected a string");
  EXPECT_EQ(*(*answers)[1].err,
            "invalid args `dir` for command `open_file_dialog`: command open_file_dialog "
            "expected a value for key dir but the IPC call used a bytes payload");
}

TEST_F(DialogTest, WithoutAServiceTheAnswerIsNull) {
  set_file_dialog_service(nullptr);
  call(json::object());
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_EQ((*answers)[0].ok, "null");
}

// GTK's own chooser, driven with real keys through the X server (xdotool). Only one test
// starts GTK: a process can open its display once.
class ChooserTest : public ::testing::Test {
 protected:
  shell_test::TempDir dir;
  std::optional<shell_test::Xvfb> x;

  void SetUp() override {
    x.emplace(dir.path());
    // No session bus, no settings daemon, and the chooser's recent files in the test's home.
    for (const auto& kv : shell_test::headless_env(dir / "home", x->display())) {
      auto eq = kv.find('=');
      if (kv.compare(0, eq, "PATH") != 0)
        ::setenv(kv.substr(0, eq).c_str(), kv.c_str() + eq + 1, 1);
    }
    ::unsetenv("GTK_USE_PORTAL");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << x->display();
  }

  template <class F>
  bool pump_until(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = shell_test::Clock::now() + limit;
    while (!done()) {
      if (shell_test::Clock::now() > deadline) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The chooser's window while it is on the screen.
  static GtkWidget* shown_chooser() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
        found = GTK_WIDGET(w->data);
    g_list_free(all);
    return found;
  }

  // The chooser decides to answer with what it has selected, as it does after its own checks
  // of a typed name (the signal its Open button and Return end in).
  static void request_response() {
    GtkWidget* w = shown_chooser();
    ASSERT_TRUE(w);
    std::function<GtkWidget*(GtkWidget*)> find = [&](GtkWidget* at) -> GtkWidget* {
      if (GTK_IS_FILE_CHOOSER_WIDGET(at)) return at;
      GtkWidget* hit = nullptr;
      if (GTK_IS_CONTAINER(at)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(at));
        for (GList* k = kids; k && !hit; k = k->next) hit = find(GTK_WIDGET(k->data));
        g_list_free(kids);
      }
      return hit;
    };
    GtkWidget* widget = find(w);
    ASSERT_TRUE(widget);
    g_signal_emit_by_name(widget, "response-requested");
  }

  // Keys into the chooser: the pointer over it (without a window manager keys go to the window
  // under the pointer), then xdotool's arguments.
  void keys(std::vector<std::string> args) {
    GtkWidget* w = shown_chooser();
    ASSERT_TRUE(w);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(w), &ox, &oy);
    std::vector<std::string> argv = {"/usr/bin/xdotool", "mousemove", std::to_string(ox + 40),
                                     std::to_string(oy + 40)};
    argv.insert(argv.end(), args.begin(), args.end());
    shell_test::Process p(argv, {"DISPLAY=" + x->display()}, dir / "xdotool.err", false);
    ASSERT_EQ(p.wait(std::chrono::seconds(30)), 0) << shell_test::read_text(dir / "xdotool.err");
  }
};

TEST_F(ChooserTest, AFolderIsOpenedNotAnswered) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "pics" / "Sub folder" / "deeper");
  shell_test::write_text(dir / "pics" / "a.png", "not read");
  for (const char* name : {"b.png", "c.png"})
    shell_test::write_text(dir / "pics" / "Sub folder" / "deeper" / name, "not read");
  const std::string sub = (dir / "pics" / "Sub folder").string();
  const std::string deeper = sub + "/deeper";

  tessera::shell::GtkFileDialogService service;
  std::vector<std::optional<std::string>> answers;
  service.show(image_dialog_request((dir / "pics").string()),
               [&](std::optional<std::string> path) { answers.push_back(std::move(path)); });
  ASSERT_TRUE(pump_until([] { return shown_chooser() != nullptr; })) << "no chooser shown";
  ASSERT_TRUE(pump_until([&] {
    auto open = service.open_dialogs();
    return open.size() == 1 && open[0].current_folder == (dir / "pics").string();
  }));

  // The chooser accepts with the folder selected.
  ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(shown_chooser()), sub.c_str()));
  request_response();
  ASSERT_TRUE(pump_until([&] {
    auto open = service.open_dialogs();
    return !answers.empty() ||
           (open.size() == 1 && open[0].current_folder == sub && shown_chooser() != nullptr);
  })) << "the chooser neither answered nor showed the folder";
  ASSERT_TRUE(answers.empty()) << "answered " << answers[0].value_or("(none)");

  // The test host's way of choosing does the same with a folder.
  ASSERT_TRUE(service.finish(0, deeper));
  ASSERT_TRUE(pump_until([&] {
    auto open = service.open_dialogs();
    return !answers.empty() ||
           (open.size() == 1 && open[0].current_folder == deeper && shown_chooser() != nullptr);
  })) << "the chooser neither answered nor showed the folder given to it";
  ASSERT_TRUE(answers.empty()) << "answered " << answers[0].value_or("(none)");

  // There, a file's name typed in the location field and Return answer that file. On a loaded
  // machine keys sent while the chooser is still being shown again can be lost, so the field is
  // filled anew (select all, type) until the answer comes.
  for (int attempt = 0; attempt < 3 && answers.empty(); ++attempt) {
    keys({"key", "ctrl+l", "key", "ctrl+a", "type", "--delay", "20", "c.png"});
    keys({"key", "Return"});
    pump_until([&] { return !answers.empty(); }, std::chrono::seconds(10));
  }
  ASSERT_FALSE(answers.empty()) << "no answer for the file";
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], deeper + "/c.png");
  EXPECT_TRUE(service.open_dialogs().empty());
}

TEST(DialogFilter, PatternsIgnoreLetterCase) {
  EXPECT_EQ(tessera::shell::case_insensitive_pattern("png"), "*.[pP][nN][gG]");
  EXPECT_EQ(tessera::shell::case_insensitive_pattern("webp"), "*.[wW][eE][bB][pP]");
}

}  // namespace
