#pragma once
// The single and bulk frames of the three jobs. A single command runs one task and answers the
// path it wrote; a bulk command runs a list on the worker pool and answers how many succeeded.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/records.h"
#include "platform/result.h"

namespace tessera::commands {

Result<std::string> crop_single(const CropTask& task, bool keep_original);
Result<std::string> merge_single(const MergeTask& task, bool keep_original);
Result<std::string> reduce_single(const ReduceTask& task, bool keep_original);

Result<uint64_t> crop_bulk(const std::vector<CropTask>& tasks, bool keep_original,
                           const std::string& output_folder);
Result<uint64_t> merge_bulk(const std::vector<MergeTask>& tasks, bool keep_original,
                            const std::string& output_folder);
Result<uint64_t> reduce_bulk(const std::vector<ReduceTask>& tasks, bool keep_original,
                             const std::string& output_folder);

}  // namespace tessera::commands
