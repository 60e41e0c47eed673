// The merge job's single and bulk commands.
#include "commands/job_frames.h"
#include "commands/jobs.h"
#include "commands/watermark.h"
#include "imaging/image.h"

namespace tessera::commands {
namespace {
constexpr jobs::JobKind<MergeTask> kMerge{merge_one, "Failed to merge: ", &MergeTask::base_path};
}

Result<std::string> merge_single(const MergeTask& task, bool keep_original) {
  return jobs::run_single(kMerge, task, keep_original);
}

Result<uint64_t> merge_bulk(const std::vector<MergeTask>& tasks, bool keep_original,
                            const std::string& output_folder) {
  const imaging::PixelReuse reuse;  // the tasks share a few pixel buffers
  return jobs::run_bulk(kMerge, tasks, keep_original, output_folder);
}

}  // namespace tessera::commands
