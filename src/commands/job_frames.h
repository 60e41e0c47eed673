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

#include "commands/image_ops/image_ops.h"
#include "platform/fs.h"
#include "platform/result.h"

namespace tessera::commands::jobs {

template <class Task>
struct JobKind {
  bool (*worker)(const Task&);
  std::string_view failure;   // "Failed to crop: ", followed by the source path
  std::string Task::*source;  // the path the failure names
};

template <class Task>
std::string failure_text(const JobKind<Task>& job, const Task& task) {
  return std::string(job.failure) + task.*job.source;
}

template <class Task>
bool run_worker(const JobKind<Task>& job, const Task& task) {
  try {
    return job.worker(task);
  } catch (...) {
    return false;  // a worker reports only success or failure
  }
}

template <class Task>
Result<std::string> run_single(const JobKind<Task>& job, const Task& task, bool keep_original) {
  std::string out;
  if (keep_original) {
    if (auto made = ensure_parent_dir(task.save_path); !made) return fail(made.error());
    auto free_name = unique_output_path(task.save_path);
    if (!free_name) return fail(failure_text(job, task));  // every name of the series is taken
    out = std::move(*free_name);
  } else {
    out = task.save_path;
  }
  Task effective = task;
  effective.save_path = out;
  if (!run_worker(job, effective)) return fail(failure_text(job, task));
  return out;
}

// One task of a bulk run. With the source files kept, its output name is claimed by creating
// the file there exclusively, so no other task of the run (or any other writer) can choose it;
// a task that then fails removes its empty claim.
template <class Task>
bool run_bulk_task(const JobKind<Task>& job, const Task& task, bool keep_original) {
  if (!keep_original) return run_worker(job, task);
  auto claimed = reserve_output_path(task.save_path);
  if (!claimed) return false;
  Task effective = task;
  effective.save_path = *claimed;
  if (run_worker(job, effective)) return true;
  if (auto info = platform::file_info(*claimed); info && info->is_regular && info->size == 0)
    (void)platform::remove_file(*claimed);
  return false;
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
  const auto fold_tasks = [&](const tbb::blocked_range<size_t>& piece, uint64_t count) {
    for (size_t h = piece.begin(); h != piece.end(); ++h)
      for (size_t i = heads[h]; i != kEnd; i = next[i])
        if (run_bulk_task(job, tasks[i], keep_original)) ++count;
    return count;
  };
  return tbb::parallel_reduce(tbb::blocked_range<size_t>(0, heads.size()), uint64_t{0}, fold_tasks,
                              std::plus<uint64_t>());
}

}  // namespace tessera::commands::jobs
