#pragma once
// Reading command arguments out of JSON values, and writing the reply records.
//
// Every reader gives the typed value or one detail text such as
// "invalid type: string \"10\", expected i64"; the dispatcher wraps the detail in its
// argument error, which names the key and the command.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/records.h"
#include "json/json.h"
#include "platform/result.h"

namespace tessera::commands {

using Json = nlohmann::json;

// How a value is named in a detail: "null", "boolean `true`", "integer `-1`",
// "floating point `10.5`", "string \"a\\\"b\"", "sequence", "map".
std::string found_value_text(const Json& value);

// Detail texts.
std::string invalid_type(const Json& found,
                         std::string_view expected);  // invalid type: {}, expected {}
std::string invalid_value(const Json& found,
                          std::string_view expected);  // invalid value: {}, expected {}
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);  // missing field `{}`

// Value conversions.
Result<std::string> read_text(const Json& value);
Result<bool> read_bool(const Json& value);
Result<std::uint32_t> read_u32(const Json& value);
Result<std::int32_t> read_i32(const Json& value);
Result<std::int64_t> read_i64(const Json& value);
Result<float> read_f32(const Json& value);
// `value` is null when the key is absent; absent and JSON null both give none.
Result<std::optional<std::string>> read_optional_text(const Json* value);

// Task records: one record from its object or array form (`task`), or a list of them
// (`tasks`, elements may mix both forms). The first failure ends the read.
Result<CropTask> read_crop_task_arg(const Json& value);
Result<std::vector<CropTask>> read_crop_task_list(const Json& value);
Result<CropTask> read_crop_task_array(const Json::array_t& elements);
Result<CropTask> read_crop_task_object(const Json::object_t& members);
std::optional<std::size_t> match_crop_task_field(std::string_view key);
std::string describe_crop_task();

Result<MergeTask> read_merge_task_arg(const Json& value);
Result<std::vector<MergeTask>> read_merge_task_list(const Json& value);
Result<MergeTask> read_merge_task_array(const Json::array_t& elements);
Result<MergeTask> read_merge_task_object(const Json::object_t& members);
std::optional<std::size_t> match_merge_task_field(std::string_view key);
std::string describe_merge_task();

Result<ReduceTask> read_reduce_task_arg(const Json& value);
Result<std::vector<ReduceTask>> read_reduce_task_list(const Json& value);
Result<ReduceTask> read_reduce_task_array(const Json::array_t& elements);
Result<ReduceTask> read_reduce_task_object(const Json::object_t& members);
std::optional<std::size_t> match_reduce_task_field(std::string_view key);
std::string describe_reduce_task();

// Compact JSON of the reply records.
void write_image_info(const ImageInfo& info, std::string& out);  // appends one object
std::string write_image_info_list(const std::vector<ImageInfo>& list);
std::string write_folder_stats(const FolderStats& stats);

}  // namespace tessera::commands
