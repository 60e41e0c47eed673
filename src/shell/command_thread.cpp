#include <pthread.h>

#include <algorithm>

#include "shell/app_impl.h"

namespace tessera::shell {
namespace {

// The answer channel of an image command, handed to the dispatcher.
class CommandAnswer final : public commands::AnswerChannel {
 public:
  explicit CommandAnswer(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
  void resolve(std::string json_text) override { reply_->resolve(std::move(json_text)); }
  void reject(nlohmann::json value) override { reply_->reject(std::move(value)); }

 private:
  std::shared_ptr<Reply> reply_;
};

}  // namespace

CommandThread::CommandThread() : thread_([this] { work(); }) {
  pthread_setname_np(thread_.native_handle(), "commands");
}

CommandThread::~CommandThread() {
  stop();
  join();
}

CommandThread::Posted CommandThread::post(Job job, size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Posted::stopped;  // `job` is released outside the lock
    if (bytes > kMaxWaitingBytes - waiting_bytes_) return Posted::full;
    waiting_bytes_ += bytes;
    queue_.push_back({std::move(job), bytes});
  }
  ready_.notify_one();
  return Posted::queued;
}

void CommandThread::stop() {
  std::deque<Waiting> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    waiting_bytes_ = 0;
  }
  ready_.notify_one();
  // The dropped calls release their replies here, outside the lock.
}

void CommandThread::join() {
  if (thread_.joinable()) thread_.join();
}

void CommandThread::work() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      job = std::move(queue_.front().job);
      waiting_bytes_ -= queue_.front().bytes;
      queue_.pop_front();
    }
    job();
  }
  finished_.store(true);
  // Whoever waits on the main loop for the end of the last command looks again.
  g_main_context_wakeup(nullptr);
}

void Application::Impl::command(Window* w, BridgeMessage msg, std::shared_ptr<Reply> reply) {
  if (!handler) {
    reply->reject(not_found_text(msg.cmd));
    return;
  }
  commands::CommandCall call;
  call.window = w->label;
  call.name = msg.cmd;
  call.payload = std::move(msg.payload);
  call.answer = std::make_unique<CommandAnswer>(reply);
  std::string name = msg.cmd;
  // A command that hands itself over at once (it waits for the user) is not held up behind a
  // running job.
  if (std::find(immediate_commands.begin(), immediate_commands.end(), name) !=
      immediate_commands.end()) {
    if (!handler(std::move(call))) reply->reject(not_found_text(name));
    return;
  }
  const auto posted = commands->post(
      [this, call = std::move(call), reply, name]() mutable {
        if (!handler(std::move(call))) reply->reject(not_found_text(name));
      },
      msg.size);
  // Refused at once, without its arguments read: the memory of the calls that wait is bounded.
  // (A call dropped because the program is ending answers through its reply's release.)
  if (posted == CommandThread::Posted::full)
    reply->reject("Command " + name + " refused: the calls already waiting to run hold too " +
                  "much data (at most " + std::to_string(CommandThread::kMaxWaitingBytes >> 20) +
                  " MiB may wait); try again when they have run");
}

}  // namespace tessera::shell
