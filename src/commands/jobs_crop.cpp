// The crop job's single and bulk commands.
#include "commands/crop.h"
#include "commands/job_frames.h"
#include "commands/jobs.h"
#include "imaging/image.h"

namespace tessera::commands {
namespace {
constexpr jobs::JobKind<CropTask> kCrop{crop_one, "Failed to crop: ", &CropTask::src_path};
}

Result<std::string> crop_single(const CropTask& task, bool keep_original) {
  return jobs::run_single(kCrop, task, keep_original);
}

Result<uint64_t> crop_bulk(const std::vector<CropTask>& tasks, bool keep_original,
                           const std::string& output_folder) {
  const imaging::PixelReuse reuse;  // the tasks share a few pixel buffers
  return jobs::run_bulk(kCrop, tasks, keep_original, output_folder);
}

}  // namespace tessera::commands
