/*
 * Tests the command dispatcher, which finds a call's command by exact name in a table of
 * CommandEntry values, reads the payload into typed arguments, runs the body and answers through
 * the call's AnswerChannel. FakeChannel writes each resolve or reject into a shared Answers
 * record, so a test can still inspect the outcome after the CommandCall has been moved into the
 * dispatcher. QueueRunner replaces the task runner, so task_command bodies wait in a queue until
 * the test calls run_all. FakeTable binds every signature to a body that only counts its runs.
 * Together these check declined names, refusal texts, argument order, answer JSON, failures and
 * the threading of task commands.
 */
#include "commands/dispatch.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatch_table.h"

using namespace tessera::commands;
using tessera::Result;

namespace {

// What one call received through its answer channel.
struct Answers {
  // Guards the counts and values. In the last test a task thread answers while the test thread
  // polls total().
  std::mutex mutex;
  int resolved = 0;
  int rejected = 0;
  std::string json;  // success text
  Json value;        // failure value
  // Sums both counts under the lock. Zero means the call was never answered, as the declined-name
  // test expects.
  int total() {
    std::lock_guard lock(mutex);
    return resolved + rejected;
  }
};

// Each resolve or reject adds one to its counter and keeps only the latest text or value, so a
// second answer shows up as a total of 2.
class FakeChannel : public AnswerChannel {
 public:
  // Shares the Answers record with Call, so the test keeps a handle after the CommandCall that
  // owns this channel is moved away.
  explicit FakeChannel(std::shared_ptr<Answers> a) : a_(std::move(a)) {}
  void resolve(std::string json_text) override {
    std::lock_guard lock(a_->mutex);
    ++a_->resolved;
    a_->json = std::move(json_text);
  }
  void reject(nlohmann::json value) override {
    std::lock_guard lock(a_->mutex);
    ++a_->rejected;
    a_->value = std::move(value);
  }

 private:
  std::shared_ptr<Answers> a_;
};

// The default member initializer gives each Call its own Answers, and make_call wires that record
// into the channel.
struct Call {
  CommandCall call;
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
};

// Every call comes from window "main". If the payload text fails to parse, the test fails through
// EXPECT and the call falls back to a default Json, so the loop can go on.
Call make_call(std::string name, const std::string& payload_json) {
  Call c;
  c.call.window = "main";
  c.call.name = std::move(name);
  auto payload = tessera::json::parse_payload(payload_json);
  EXPECT_TRUE(payload.has_value()) << payload_json;
  c.call.payload = payload ? *payload : Json();
  c.call.answer = std::make_unique<FakeChannel>(c.answers);
  return c;
}

// Starts from a "null" JSON payload and then swaps in RawBytes. The refusal cases expect this to
// be reported as "used a bytes payload".
Call make_bytes_call(std::string name) {
  Call c = make_call(std::move(name), "null");
  c.call.payload = RawBytes{1, 2, 3};
  return c;
}

// A task runner that queues the tasks, so that a test decides when they run.
struct QueueRunner {
  std::deque<std::function<void()>> tasks;
  // The registered lambda captures this, so the runner must outlive every dispatch that queues
  // through it. The destructor resets the runner to nullptr, so later tests do not start with a
  // queueing runner.
  void install() {
    set_task_runner([this](std::function<void()> t) { tasks.push_back(std::move(t)); });
  }
  // Each task is popped before it runs. A task that queues more tasks therefore also gets them run
  // before this loop ends.
  void run_all() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }
  ~QueueRunner() { set_task_runner(nullptr); }
};

// Every command bound to a body that only counts its runs.
struct FakeTable {
  // Counts runs of every entry's body together. The refusal test expects 0, which shows the
  // arguments were rejected before any body ran.
  int runs = 0;
  std::vector<CommandEntry> entries;
  FakeTable() {
    // The generic lambda takes whatever argument list a signature reads, so one body fits all
    // fourteen plain commands.
    auto body = [this](auto&&...) -> Result<std::string> {
      ++runs;
      return "done";
    };
    namespace s = signatures;
    // Fourteen plain commands plus open_file_dialog as a task command make the fifteen names that
    // the registration test compares against.
    entries = {
        command(s::get_image_info, body),
        command(s::get_folder_images, body),
        command(s::get_folder_stats, body),
        command(s::get_image_thumbnail, body),
        command(s::get_image_data_url, body),
        command(s::get_crop_preview, body),
        command(s::crop_single, body),
        command(s::crop_bulk, body),
        command(s::get_merge_preview, body),
        command(s::merge_single, body),
        command(s::merge_bulk, body),
        command(s::reduce_single, body),
        command(s::reduce_bulk, body),
        command(s::open_in_explorer, body),
        task_command(s::open_file_dialog,
                     [this](std::optional<std::string>) -> Result<std::optional<std::string>> {
                       // The empty optional is answered as JSON null, which
                       // TaskCommandWithAPlainBodyAnswersFromTheTask checks.
                       ++runs;
                       return std::optional<std::string>();
                     })};
  }
};

// One CropTask written as an object with six fields. The bulk test also passes a task as a
// six-element array in the same field order.
const std::string kCrop =
    R"({"src_path":"a.png","x1":1,"y1":2,"x2":30,"y2":40,"save_path":"b.png"})";

}  // namespace

// Names match exactly. Changes of case, leading or trailing spaces, a prefix, the empty name, a
// plugin-style name and a trailing newline are all declined. A decline returns false and sends no
// answer at all.
TEST(Dispatch, NamesThatAreNoCommandAreDeclinedUnanswered) {
  FakeTable table;
  for (const char* name : {"Get_image_info", "get_image_info ", " get_image_info", "GET_IMAGE_INFO",
                           "get_image", "", "plugin:store|get", "crop_bulk\n"}) {
    Call c = make_call(name, "{}");
    auto answers = c.answers;
    EXPECT_FALSE(dispatch_with(table.entries, std::move(c.call))) << name;
    // The same name is also tried against the real table. That Call is a temporary, so its answers
    // are not observed here.
    EXPECT_FALSE(dispatch_command(make_call(name, "{}").call)) << name;
    EXPECT_EQ(answers->total(), 0) << name;
  }
  EXPECT_EQ(table.runs, 0);
  // The not-found text keeps the name verbatim. "crop_bulk " with its trailing space produces two
  // spaces before "not".
  EXPECT_EQ(command_not_found_text("Get_image_info"), "Command Get_image_info not found");
  EXPECT_EQ(command_not_found_text("crop_bulk "), "Command crop_bulk  not found");
}

// The real table may register only some of the fifteen names, each at most once, while FakeTable
// must cover exactly all fifteen.
TEST(Dispatch, RegisteredCommandsAreAmongTheFifteenAndUnique) {
  const std::set<std::string> fifteen = {
      "get_image_info",     "get_folder_images", "get_folder_stats", "get_image_thumbnail",
      "get_image_data_url", "get_crop_preview",  "crop_single",      "crop_bulk",
      "get_merge_preview",  "merge_single",      "merge_bulk",       "reduce_single",
      "reduce_bulk",        "open_in_explorer",  "open_file_dialog"};
  std::set<std::string> seen;
  for (const auto& entry : command_table()) {
    EXPECT_TRUE(fifteen.count(std::string(entry.name))) << entry.name;
    EXPECT_TRUE(seen.insert(std::string(entry.name)).second) << entry.name;
  }
  FakeTable table;
  std::set<std::string> fake;
  for (const auto& entry : table.entries) fake.insert(std::string(entry.name));
  EXPECT_EQ(fake, fifteen);
}

TEST(Dispatch, RefusalsNameTheFirstUnreadableKeyAndSkipTheBody) {
  struct Case {
    std::string name;
    std::string payload;  // "bytes" for a raw-bytes payload
    std::string text;
  };
  // Every get_merge_preview key with a valid value. A case then appends one key again with a bad
  // value, and the expected texts show that the later duplicate is the one read.
  const std::string merge_ok =
      R"("basePath":"b","wmPath":"w","wmW":1,"wmH":1,"x":0,"y":0,"opacity":1,"rotateZ":0,)"
      R"("rotateX":0,"rotateY":0,"mirror":false,"perspective":1,"maxW":10,"maxH":10)";
  // Payloads that are not objects ([], null, a string) read as a missing key. Key lookup is
  // case-sensitive. The first bad key in signature order is named: with maxW missing and maxH "x",
  // maxW is reported. 9223372036854775808 is 2^63, one past the i64 maximum, and 2147483648 is
  // 2^31, one past i32. A task may be an array of exactly six (CropTask) or eight (ReduceTask)
  // elements. Inside a task the field names are snake_case, such as base_path.
  const Case cases[] = {
      {"get_image_info", "{}",
       "invalid args `path` for command `get_image_info`: command get_image_info missing "
       "required key path"},
      {"get_image_info", "[]",
       "invalid args `path` for command `get_image_info`: command get_image_info missing "
       "required key path"},
      {"get_image_info", "null",
       "invalid args `path` for command `get_image_info`: command get_image_info missing "
       "required key path"},
      {"get_image_info", R"("path")",
       "invalid args `path` for command `get_image_info`: command get_image_info missing "
       "required key path"},
      {"get_image_info", R"({"Path":"a.png","PATH":"a.png"})",
       "invalid args `path` for command `get_image_info`: command get_image_info missing "
       "required key path"},
      {"get_image_info", "bytes",
       "invalid args `path` for command `get_image_info`: command get_image_info expected a "
       "value for key path but the IPC call used a bytes payload"},
      {"get_image_info", R"({"path":5})",
       "invalid args `path` for command `get_image_info`: invalid type: integer `5`, expected a "
       "string"},
      {"get_folder_images", R"({"folder":null})",
       "invalid args `folder` for command `get_folder_images`: invalid type: null, expected a "
       "string"},
      {"get_folder_stats", "bytes",
       "invalid args `folder` for command `get_folder_stats`: command get_folder_stats expected "
       "a value for key folder but the IPC call used a bytes payload"},
      {"get_image_thumbnail", R"({"path":"a","maxH":"x"})",
       "invalid args `maxW` for command `get_image_thumbnail`: command get_image_thumbnail "
       "missing required key maxW"},
      {"get_image_thumbnail", R"({"path":"a","maxW":-1,"maxH":"x"})",
       "invalid args `maxW` for command `get_image_thumbnail`: invalid value: integer `-1`, "
       "expected u32"},
      {"get_image_data_url", R"({"path":["a"]})",
       "invalid args `path` for command `get_image_data_url`: invalid type: sequence, expected "
       "a string"},
      {"get_crop_preview", R"({"path":"a","x1":10.5,"y1":0,"x2":1,"y2":1,"maxW":1,"maxH":1})",
       "invalid args `x1` for command `get_crop_preview`: invalid type: floating point `10.5`, "
       "expected i64"},
      {"get_crop_preview", R"({"path":"a","x1":0,"y1":0,"x2":1,"y2":9223372036854775808})",
       "invalid args `y2` for command `get_crop_preview`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"get_crop_preview", R"({"path":"a","x1":0,"y1":0,"x2":1,"y2":1,"maxW":1})",
       "invalid args `maxH` for command `get_crop_preview`: command get_crop_preview missing "
       "required key maxH"},
      {"crop_single", R"({"task":null,"keepOriginal":true})",
       "invalid args `task` for command `crop_single`: invalid type: null, expected struct "
       "CropTask"},
      {"crop_single", R"({"task":5})",
       "invalid args `task` for command `crop_single`: invalid type: integer `5`, expected "
       "struct CropTask"},
      {"crop_single", R"({"task":[],"keepOriginal":true})",
       "invalid args `task` for command `crop_single`: invalid length 0, expected struct "
       "CropTask with 6 elements"},
      {"crop_single", R"({"task":)" + kCrop + R"(,"keepOriginal":"yes"})",
       "invalid args `keepOriginal` for command `crop_single`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"crop_bulk", R"({"tasks":[)" + kCrop + R"(],"outputFolder":"out"})",
       "invalid args `keepOriginal` for command `crop_bulk`: command crop_bulk missing required "
       "key keepOriginal"},
      {"crop_bulk", R"({"tasks":{},"keepOriginal":true,"outputFolder":"out"})",
       "invalid args `tasks` for command `crop_bulk`: invalid type: map, expected a sequence"},
      {"crop_bulk", R"({"tasks":[1],"keepOriginal":true,"outputFolder":"out"})",
       "invalid args `tasks` for command `crop_bulk`: invalid type: integer `1`, expected "
       "struct CropTask"},
      {"crop_bulk", R"({"tasks":[],"keepOriginal":true,"outputfolder":"out"})",
       "invalid args `outputFolder` for command `crop_bulk`: command crop_bulk missing required "
       "key outputFolder"},
      {"get_merge_preview", R"({"basePath":"b","wmPath":"w","wmW":1.5,"wmH":1,"x":"bad"})",
       "invalid args `wmW` for command `get_merge_preview`: invalid type: floating point `1.5`, "
       "expected u32"},
      {"get_merge_preview", "{" + merge_ok + R"(,"x":2147483648})",
       "invalid args `x` for command `get_merge_preview`: invalid value: integer `2147483648`, "
       "expected i32"},
      {"get_merge_preview", "{" + merge_ok + R"(,"opacity":"1"})",
       "invalid args `opacity` for command `get_merge_preview`: invalid type: string \"1\", "
       "expected f32"},
      {"get_merge_preview", "{" + merge_ok + R"(,"mirror":1})",
       "invalid args `mirror` for command `get_merge_preview`: invalid type: integer `1`, "
       "expected a boolean"},
      {"get_merge_preview", "{" + merge_ok + R"(,"rotateY":null})",
       "invalid args `rotateY` for command `get_merge_preview`: invalid type: null, expected "
       "f32"},
      {"merge_single", R"({"task":{},"keepOriginal":false})",
       "invalid args `task` for command `merge_single`: missing field `base_path`"},
      {"merge_bulk", "bytes",
       "invalid args `tasks` for command `merge_bulk`: command merge_bulk expected a value for "
       "key tasks but the IPC call used a bytes payload"},
      {"reduce_single", R"({"task":{},"keepOriginal":false})",
       "invalid args `task` for command `reduce_single`: missing field `src_path`"},
      {"reduce_bulk", R"({"tasks":[[]],"keepOriginal":false,"outputFolder":""})",
       "invalid args `tasks` for command `reduce_bulk`: invalid length 0, expected struct "
       "ReduceTask with 8 elements"},
      {"open_in_explorer", R"({"path":true})",
       "invalid args `path` for command `open_in_explorer`: invalid type: boolean `true`, "
       "expected a string"},
      {"open_file_dialog", R"({"dir":5})",
       "invalid args `dir` for command `open_file_dialog`: invalid type: integer `5`, expected a "
       "string"},
      {"open_file_dialog", "bytes",
       "invalid args `dir` for command `open_file_dialog`: command open_file_dialog expected a "
       "value for key dir but the IPC call used a bytes payload"},
  };
  // open_file_dialog is a task command, so its refusal arrives only once run_all runs the queued
  // task. The plain commands answer during dispatch.
  QueueRunner runner;
  runner.install();
  for (const auto& c : cases) {
    // A fresh table for each case, so runs reflects only the current case.
    FakeTable table;
    Call call = c.payload == "bytes" ? make_bytes_call(c.name) : make_call(c.name, c.payload);
    auto answers = call.answers;
    // A known name returns true even when its arguments are refused, because the refusal is sent
    // as an answer rather than as a decline.
    EXPECT_TRUE(dispatch_with(table.entries, std::move(call.call))) << c.name;
    runner.run_all();
    EXPECT_EQ(answers->resolved, 0) << c.name << " " << c.payload;
    ASSERT_EQ(answers->rejected, 1) << c.name << " " << c.payload;
    // The rejection value is the refusal text as a JSON string.
    EXPECT_EQ(answers->value, Json(c.text)) << c.name << " " << c.payload;
    EXPECT_EQ(table.runs, 0) << c.name;

    // The registered command refuses alike, before its body could touch anything.
    const auto real = command_table();
    if (std::none_of(real.begin(), real.end(), [&](const auto& e) { return e.name == c.name; }))
      continue;
    Call again = c.payload == "bytes" ? make_bytes_call(c.name) : make_call(c.name, c.payload);
    auto real_answers = again.answers;
    EXPECT_TRUE(dispatch_command(std::move(again.call))) << c.name;
    runner.run_all();
    EXPECT_EQ(real_answers->resolved, 0) << c.name << " " << c.payload;
    ASSERT_EQ(real_answers->rejected, 1) << c.name << " " << c.payload;
    EXPECT_EQ(real_answers->value, Json(c.text)) << c.name << " " << c.payload;
  }
}

TEST(Dispatch, BodyGetsArgumentsInTableOrderAndExtraKeysAreIgnored) {
  std::vector<std::string> got;
  // The parameters follow the signature's key order. The payload lists the keys in reverse, and
  // the differently cased "BasePath":5 and "extra" do not disturb the reading.
  auto merge_body = [&](std::string base, std::string wm, uint32_t w, uint32_t h, int32_t x,
                        int32_t y, float opacity, float rz, float rx, float ry, bool mirror,
                        float perspective, uint32_t max_w, uint32_t max_h) -> Result<std::string> {
    got = {base,
           wm,
           std::to_string(w),
           std::to_string(h),
           std::to_string(x),
           std::to_string(y),
           tessera::json::float_text(opacity),
           tessera::json::float_text(rz),
           tessera::json::float_text(rx),
           tessera::json::float_text(ry),
           mirror ? "true" : "false",
           tessera::json::float_text(perspective),
           std::to_string(max_w),
           std::to_string(max_h)};
    return "data:image/png;base64,AA==";
  };
  const std::vector<CommandEntry> table = {command(signatures::get_merge_preview, merge_body)};
  Call c = make_call("get_merge_preview",
                     R"({"maxH":14,"maxW":13,"perspective":12,"mirror":true,"rotateY":10,)"
                     R"("rotateX":9,"rotateZ":8,"opacity":0.5,"y":-6,"x":5,"wmH":4,"wmW":3,)"
                     R"("wmPath":"w.png","basePath":"b.png","BasePath":5,"extra":[null]})");
  // No runner is installed, and a plain command's body runs and answers before dispatch returns,
  // so the checks below need no run_all.
  ASSERT_TRUE(dispatch_with(table, std::move(c.call)));
  // float_text prints whole floats with ".0", so 8 becomes "8.0", while 0.5 stays "0.5".
  EXPECT_EQ(got, (std::vector<std::string>{"b.png", "w.png", "3", "4", "5", "-6", "0.5", "8.0",
                                           "9.0", "10.0", "true", "12.0", "13", "14"}));
  EXPECT_EQ(c.answers->resolved, 1);
  // A string result is answered as JSON string text, quotes included.
  EXPECT_EQ(c.answers->json, R"("data:image/png;base64,AA==")");

  std::vector<CropTask> tasks;
  bool keep = false;
  std::string folder;
  const std::vector<CommandEntry> bulk = {
      command(signatures::crop_bulk,
              [&](std::vector<CropTask> t, bool k, std::string f) -> Result<std::uint64_t> {
                // The comma operator runs the three assignments left to right in one statement.
                tasks = std::move(t), keep = k, folder = std::move(f);
                return 3;
              })};
  Call b = make_call("crop_bulk", R"({"outputFolder":"C:\\out","keepOriginal":true,"tasks":[)" +
                                      kCrop + R"(,["c",1,2,3,4,"d"]]})");
  ASSERT_TRUE(dispatch_with(bulk, std::move(b.call)));
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1], (CropTask{"c", 1, 2, 3, 4, "d"}));
  EXPECT_TRUE(keep);
  // The JSON escape "C:\\out" decodes to a single backslash.
  EXPECT_EQ(folder, "C:\\out");
  // A u64 result is answered as bare number text.
  EXPECT_EQ(b.answers->json, "3");
  EXPECT_EQ(b.answers->total(), 1);
}

TEST(Dispatch, AnswersEachResultKindAsJson) {
  // The name and path contain a quote and a backslash, so the expected JSON checks that both are
  // escaped.
  const ImageInfo info{"a\"b.png", 3, 4, "C:\\p\\a\"b.png", "10 bytes"};
  // The single-record JSON is reused to build the expected array for the list case.
  const std::string one = answer_json(info);
  struct Case {
    CommandEntry entry;
    std::string payload;
    std::string json;
  };
  namespace s = signatures;
  // Result<void> and Result<std::monostate> both answer "null". An empty vector answers "[]".
  // ImageInfo keys appear in the order name, width, height, path, file_size.
  const Case cases[] = {
      {command(s::crop_single, [](CropTask t, bool) -> Result<std::string> { return t.save_path; }),
       R"({"task":{"src_path":"a","x1":0,"y1":0,"x2":1,"y2":1,"save_path":"C:\\o\\\"x\".png"},)"
       R"("keepOriginal":false})",
       R"("C:\\o\\\"x\".png")"},
      {command(s::get_image_info, [&](std::string) -> Result<ImageInfo> { return info; }),
       R"({"path":"a"})",
       R"({"name":"a\"b.png","width":3,"height":4,"path":"C:\\p\\a\"b.png","file_size":"10 bytes"})"},
      {command(s::get_folder_images,
               [&](std::string) -> Result<std::vector<ImageInfo>> {
                 return std::vector{info, info};
               }),
       R"({"folder":"f"})", "[" + one + "," + one + "]"},
      {command(s::get_folder_images,
               [](std::string) -> Result<std::vector<ImageInfo>> { return {}; }),
       R"({"folder":"f"})", "[]"},
      {command(s::get_folder_stats,
               [](std::string) -> Result<FolderStats> {
                 return FolderStats{1, 2, 3, 4, 5};
               }),
       R"({"folder":"f"})",
       R"({"min_width":1,"min_height":2,"max_width":3,"max_height":4,"count":5})"},
      {command(s::open_in_explorer, [](std::string) -> Result<void> { return {}; }),
       R"({"path":"a"})", "null"},
      {command(s::open_in_explorer,
               [](std::string) -> Result<std::monostate> { return std::monostate{}; }),
       R"({"path":"a"})", "null"},
      {command(s::reduce_bulk,
               [](std::vector<ReduceTask> t, bool, std::string) -> Result<std::uint64_t> {
                 return t.size();
               }),
       R"({"tasks":[],"keepOriginal":true,"outputFolder":"o"})", "0"},
  };
  for (const auto& c : cases) {
    Call call = make_call(std::string(c.entry.name), c.payload);
    auto answers = call.answers;
    // A one-element span makes that entry the whole table, and the call's name is taken from the
    // entry.
    ASSERT_TRUE(dispatch_with(std::span(&c.entry, 1), std::move(call.call)));
    EXPECT_EQ(answers->resolved, 1) << c.entry.name;
    EXPECT_EQ(answers->rejected, 0) << c.entry.name;
    EXPECT_EQ(answers->json, c.json) << c.entry.name;
    // The page reads it back as JSON.
    EXPECT_TRUE(tessera::json::parse_payload(answers->json).has_value()) << answers->json;
  }
}

TEST(Dispatch, BodyFailuresReachThePageUnchanged) {
  namespace s = signatures;
  struct Case {
    CommandEntry entry;
    std::string text;
  };
  const Case cases[] = {
      {command(s::get_folder_stats,
               [](std::string) -> Result<FolderStats> {
                 return tessera::fail("No images found in folder");
               }),
       "No images found in folder"},
      {command(s::get_folder_stats,
               [](std::string) -> Result<void> {
                 return tessera::fail("Failed to crop: C:\\a \"b\".png");
               }),
       "Failed to crop: C:\\a \"b\".png"},
      {command(s::get_folder_stats,
               [](std::string) -> Result<std::string> { throw std::runtime_error("boom"); }),
       "boom"},
      // bytes that are not UTF-8 (a Linux file name) still give a valid JSON string
      {command(s::get_folder_stats,
               [](std::string) -> Result<std::string> { return tessera::fail("No file a\xFF"); }),
       "No file a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    Call call = make_call("get_folder_stats", R"({"folder":"f"})");
    auto answers = call.answers;
    ASSERT_TRUE(dispatch_with(std::span(&c.entry, 1), std::move(call.call)));
    EXPECT_EQ(answers->resolved, 0);
    ASSERT_EQ(answers->rejected, 1);
    EXPECT_EQ(answers->value, Json(c.text));
    EXPECT_NO_THROW(answers->value.dump());
  }
}

TEST(Dispatch, FileDialogIsHandedWholeToATaskThatAnswersOnce) {
  QueueRunner runner;
  runner.install();
  std::vector<std::optional<std::string>> dirs;
  // A body that takes the call and answers by itself, as the dialog does when it closes.
  std::vector<CommandCall> pending;
  const std::vector<CommandEntry> table = {
      task_command(signatures::open_file_dialog, [&](CommandCall call) {
        auto args = read_arguments(call, signatures::open_file_dialog);
        if (!args) return answer_failure(call, args.error());
        dirs.push_back(std::get<0>(*args));
        pending.push_back(std::move(call));
      })};
  struct Case {
    std::string payload;
    std::optional<std::string> dir;
  };
  // An absent key, null, and a non-object payload all read as nullopt for the optional dir. An
  // empty string stays an empty string, and extra keys are ignored.
  const Case cases[] = {{"{}", std::nullopt},
                        {R"({"dir":null})", std::nullopt},
                        {R"({"dir":""})", std::string()},
                        {R"({"dir":"C:\\pics","other":5})", std::string("C:\\pics")},
                        {"[]", std::nullopt}};
  std::vector<std::shared_ptr<Answers>> answers;
  for (const auto& c : cases) {
    Call call = make_call("open_file_dialog", c.payload);
    answers.push_back(call.answers);
    EXPECT_TRUE(dispatch_with(table, std::move(call.call)));
  }
  // Nothing ran on the calling thread.
  EXPECT_EQ(runner.tasks.size(), std::size(cases));
  EXPECT_TRUE(dirs.empty());
  runner.run_all();
  ASSERT_EQ(dirs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(dirs[i], cases[i].dir) << i;
  // Nothing is answered until answer is called on the kept calls.
  for (auto& a : answers) EXPECT_EQ(a->total(), 0);
  // The dialogs close: each call answers once.
  answer(pending[0], Result<std::optional<std::string>>(std::optional<std::string>("C:\\a.png")));
  answer(pending[1], Result<std::optional<std::string>>(std::nullopt));
  // A second answer on the same call leaves total at 1.
  answer(pending[1], Result<std::optional<std::string>>(std::nullopt));  // already answered
  EXPECT_EQ(answers[0]->json, R"("C:\\a.png")");
  EXPECT_EQ(answers[1]->json, "null");
  EXPECT_EQ(answers[1]->total(), 1);
}

// open_file_dialog was registered through task_command with a plain body. Its arguments are read
// and the body is run in the queued task, and the body's result becomes the answer.
TEST(Dispatch, TaskCommandWithAPlainBodyAnswersFromTheTask) {
  QueueRunner runner;
  runner.install();
  FakeTable table;
  Call call = make_call("open_file_dialog", R"({"dir":"x"})");
  auto answers = call.answers;
  EXPECT_TRUE(dispatch_with(table.entries, std::move(call.call)));
  EXPECT_EQ(answers->total(), 0);
  runner.run_all();
  EXPECT_EQ(table.runs, 1);
  EXPECT_EQ(answers->resolved, 1);
  EXPECT_EQ(answers->json, "null");
}

TEST(Dispatch, WithoutAnInstalledRunnerTheTaskStillRunsOffThisThread) {
  // With no runner installed, the task must still run on a thread other than the test thread.
  set_task_runner(nullptr);
  std::promise<std::thread::id> ran_on;
  auto future = ran_on.get_future();
  const std::vector<CommandEntry> table = {
      task_command(signatures::open_file_dialog, [&](CommandCall call) {
        // The thread id is sent before answering, so the answer may arrive after the future is
        // ready.
        ran_on.set_value(std::this_thread::get_id());
        answer(call, Result<std::optional<std::string>>(std::nullopt));
      })};
  Call call = make_call("open_file_dialog", "{}");
  auto answers = call.answers;
  EXPECT_TRUE(dispatch_with(table, std::move(call.call)));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  // Polls for up to about one second so that the later answer can land.
  for (int i = 0; i < 1000 && answers->total() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(answers->total(), 1);
}
