// The reduce job's single and bulk commands.
#include "commands/job_frames.h"
#include "commands/jobs.h"
#include "commands/reduce.h"
#include "imaging/image.h"

namespace tessera::commands {
namespace {
constexpr jobs::JobKind<ReduceTask> kReduce{reduce_one,
                                            "Failed to reduce: ", &ReduceTask::src_path};
}

Result<std::string> reduce_single(const ReduceTask& task, bool keep_original) {
  return jobs::run_single(kReduce, task, keep_original);
}

Result<uint64_t> reduce_bulk(const std::vector<ReduceTask>& tasks, bool keep_original,
                             const std::string& output_folder) {
  const imaging::PixelReuse reuse;  // the tasks share a few pixel buffers
  return jobs::run_bulk(kReduce, tasks, keep_original, output_folder);
}

}  // namespace tessera::commands
