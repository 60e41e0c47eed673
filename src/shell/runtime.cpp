/*
 * Runs posted tasks on two worker threads that the first `run_task` call creates. `post` appends
 * to a mutex-guarded deque and wakes one worker; each worker waits until the queue holds a task,
 * takes the front one and runs it. Tasks start in posting order but may run at the same time.
 */
#include "shell/runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tessera::shell {
namespace {

class Runtime {
 public:
  explicit Runtime(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) std::thread([this] { work(); }).detach();
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void work() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // The lock is released by now, so a long task holds up neither `post` nor the other worker.
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace

void run_task(std::function<void()> task) {
  // Lives until the process ends; its detached workers are never joined.
  static Runtime* runtime = new Runtime(2);
  runtime->post(std::move(task));
}

}  // namespace tessera::shell
