// tessera-cmd NAME [JSON | -]
//
// Runs one command through the dispatcher, as a page call would, and prints its answer:
// success as JSON on standard output (exit 0), failure text on standard error (exit 1).
// Without JSON the arguments are {}; "-" reads them from standard input. A name that is no
// command is answered "Command NAME not found" (exit 1). Usage errors and argument text that
// is not JSON exit with 2.
#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.h"
#include "json/json.h"

namespace {

struct Answer {
  bool ok = false;
  std::string text;  // the JSON text, or the failure text
};

class PromiseChannel : public tessera::commands::AnswerChannel {
 public:
  explicit PromiseChannel(std::promise<Answer> promise) : promise_(std::move(promise)) {}
  void resolve(std::string json_text) override { promise_.set_value({true, std::move(json_text)}); }
  void reject(nlohmann::json value) override {
    promise_.set_value({false, value.is_string() ? value.get<std::string>() : value.dump()});
  }

 private:
  std::promise<Answer> promise_;
};

// Runs each task on a thread of its own; the threads are joined before the program ends.
class ThreadRunner {
 public:
  void run(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(task));
  }
  ~ThreadRunner() {
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: tessera-cmd NAME [JSON | -]\n";
    return 2;
  }
  std::string text = "{}";
  if (argc == 3) {
    text = argv[2];
    if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), {});
  }
  auto payload = tessera::json::parse_payload(text);
  if (!payload) {
    std::cerr << "tessera-cmd: the arguments are not JSON: " << payload.error() << "\n";
    return 2;
  }

  ThreadRunner runner;
  tessera::commands::set_task_runner(
      [&runner](std::function<void()> task) { runner.run(std::move(task)); });

  std::promise<Answer> promise;
  auto answer = promise.get_future();
  tessera::commands::CommandCall call;
  call.window = "main";
  call.name = argv[1];
  call.payload = std::move(*payload);
  call.answer = std::make_unique<PromiseChannel>(std::move(promise));

  int code = 1;
  if (!tessera::commands::dispatch_command(std::move(call))) {
    std::cerr << tessera::commands::command_not_found_text(argv[1]) << "\n";
  } else {
    try {
      const Answer a = answer.get();
      (a.ok ? std::cout : std::cerr) << a.text << "\n";
      code = a.ok ? 0 : 1;
    } catch (const std::future_error&) {
      std::cerr << "tessera-cmd: the command gave no answer\n";
    }
  }
  std::cout.flush();
  tessera::commands::set_task_runner(nullptr);
  return code;
}
