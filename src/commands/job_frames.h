#pragma once
// The frames shared by the three jobs (internal to the job commands).
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/dispatch.h"
#include "commands/image_ops/image_ops.h"
#include "platform/fs.h"
#include "platform/result.h"

namespace tessera::commands::jobs {

template <class Task>
struct JobKind {
  bool (*worker)(const Task&, FreeOutputNames*);
  std::string_view failure;   // "Failed to crop: ", followed by the source path
  std::string Task::*source;  // the path the failure names
};

template <class Task>
std::string failure_text(const JobKind<Task>& job, const Task& task) {
  return std::string(job.failure) + task.*job.source;
}

template <class Task>
bool run_worker(const JobKind<Task>& job, const Task& task, FreeOutputNames* names = nullptr) {
  try {
    return job.worker(task, names);
  } catch (...) {
    return false;  // a worker reports only success or failure
  }
}

// With the source files kept, the worker's output takes the first free name of the save path's
// series at the moment it is written (FreeOutputNames, handed to the worker): choosing the name and
// creating the file are one step, and a task that fails leaves nothing behind.
template <class Task>
Result<std::string> run_single(const JobKind<Task>& job, const Task& task, bool keep_original) {
  if (!keep_original) {
    if (!run_worker(job, task)) return fail(failure_text(job, task));
    return task.save_path;
  }
  if (auto made = ensure_parent_dir(task.save_path); !made) return fail(made.error());
  FreeOutputNames names;
  if (!run_worker(job, task, &names) || !names.written()) return fail(failure_text(job, task));
  return *names.written();
}

template <class Task>
bool run_bulk_task(const JobKind<Task>& job, const Task& task, bool keep_original) {
  if (!keep_original) return run_worker(job, task);
  FreeOutputNames names;
  return run_worker(job, task, &names) && names.written();
}

template <class Task>
Result<uint64_t> run_bulk(const JobKind<Task>& job, const std::vector<Task>& tasks,
                          bool keep_original, const std::string& output_folder) {
  if (!output_folder.empty()) {
    if (auto made = platform::create_dir_all(output_folder); !made) return fail(made.error());
  }
  // Units of work: with the source files replaced, tasks that write the same file run one after
  // another in list order (the file ends up holding the last one's result); every other task
  // is a unit of its own. `next[i]` is the following task of i's unit.
  constexpr size_t kEnd = SIZE_MAX;
  std::vector<size_t> heads;
  std::vector<size_t> next(tasks.size(), kEnd);
  heads.reserve(tasks.size());
  if (keep_original) {
    for (size_t i = 0; i < tasks.size(); ++i) heads.push_back(i);
  } else {
    std::unordered_map<std::string, size_t> last_of;  // native save path -> last task so far
    last_of.reserve(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      auto [it, fresh] = last_of.try_emplace(platform::native_path(tasks[i].save_path), i);
      if (fresh) {
        heads.push_back(i);
      } else {
        next[it->second] = i;
        it->second = i;
      }
    }
  }
  // Each piece of the list counts its own successes; the pool adds the counts when pieces join.
  // Once the program is ending, no further task starts: its source and output stay as they are.
  const auto fold_tasks = [&](const tbb::blocked_range<size_t>& piece, uint64_t count) {
    for (size_t h = piece.begin(); h != piece.end(); ++h)
      for (size_t i = heads[h]; i != kEnd; i = next[i]) {
        if (stop_requested()) return count;
        if (run_bulk_task(job, tasks[i], keep_original)) ++count;
      }
    return count;
  };
  return tbb::parallel_reduce(tbb::blocked_range<size_t>(0, heads.size()), uint64_t{0}, fold_tasks,
                              std::plus<uint64_t>());
}

}  // namespace tessera::commands::jobs
