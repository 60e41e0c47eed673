// The file-open dialog command on a fake dialog service: its request, its answers, and the
// texts of a refused `dir`.
#include <gtest/gtest.h>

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

TEST(DialogFilter, PatternsIgnoreLetterCase) {
  EXPECT_EQ(tessera::shell::case_insensitive_pattern("png"), "*.[pP][nN][gG]");
  EXPECT_EQ(tessera::shell::case_insensitive_pattern("webp"), "*.[wW][eE][bB][pP]");
}

}  // namespace
