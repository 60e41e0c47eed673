#pragma once
// The command table behind `dispatch_command`: each command's name, its argument keys with
// their readers in read order, and its body; and the pieces a command body that answers
// by itself (the file dialog's task) needs to read its arguments and answer.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "commands/args.h"
#include "commands/dispatch.h"
#include "commands/records.h"
#include "platform/result.h"

namespace tessera::commands {

// ---- texts -----------------------------------------------------------------------------

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);
// "command {command} missing required key {key}"
std::string missing_key_detail(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_detail(std::string_view command, std::string_view key);

// ---- arguments -------------------------------------------------------------------------

// A required argument: `read` takes the value (const Json&) and gives Result<T>.
template <class Reader>
struct Arg {
  std::string_view key;
  Reader read;
};
// An optional argument: `read` takes a pointer, null when the key is absent.
template <class Reader>
struct OptionalArg {
  std::string_view key;
  Reader read;
};

template <class Reader>
constexpr Arg<Reader> arg(std::string_view key, Reader read) {
  return {key, read};
}
template <class Reader>
constexpr OptionalArg<Reader> optional_arg(std::string_view key, Reader read) {
  return {key, read};
}

// The value under exactly `key` (bytes compared as they are); null when the key is absent
// or the payload is not a JSON object. Failure: the payload is raw bytes (the detail text).
Result<const Json*> find_argument(const CommandCall& call, std::string_view key);

// Reads one argument; failure: the complete "invalid args ..." text.
template <class Reader>
auto read_argument(const CommandCall& call, const Arg<Reader>& a)
    -> std::invoke_result_t<const Reader&, const Json&> {
  auto found = find_argument(call, a.key);
  if (!found) return fail(invalid_args_text(a.key, call.name, found.error()));
  if (*found == nullptr)
    return fail(invalid_args_text(a.key, call.name, missing_key_detail(call.name, a.key)));
  auto value = a.read(**found);
  if (!value) return fail(invalid_args_text(a.key, call.name, value.error()));
  return value;
}
template <class Reader>
auto read_argument(const CommandCall& call, const OptionalArg<Reader>& a)
    -> std::invoke_result_t<const Reader&, const Json*> {
  auto found = find_argument(call, a.key);
  if (!found) return fail(invalid_args_text(a.key, call.name, found.error()));
  auto value = a.read(*found);
  if (!value) return fail(invalid_args_text(a.key, call.name, value.error()));
  return value;
}

template <class A>
using arg_value_t = typename decltype(read_argument(std::declval<const CommandCall&>(),
                                                    std::declval<const A&>()))::value_type;

// A command's name and its arguments in read order.
template <class... Args>
struct Signature {
  std::string_view name;
  std::tuple<Args...> args;
};
template <class... Args>
constexpr Signature<Args...> signature(std::string_view name, Args... args) {
  return {name, std::tuple<Args...>(args...)};
}

// Reads every argument of `sig` in order; the first refusal ends the read (its complete text).
template <class... Args>
Result<std::tuple<arg_value_t<Args>...>> read_arguments(const CommandCall& call,
                                                        const Signature<Args...>& sig) {
  std::tuple<std::optional<arg_value_t<Args>>...> slots;
  std::string refusal;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    const auto one = [&](auto& slot, const auto& a) {
      auto value = read_argument(call, a);
      if (!value) {
        refusal = std::move(value.error());
        return false;
      }
      slot.emplace(std::move(*value));
      return true;
    };
    return (one(std::get<I>(slots), std::get<I>(sig.args)) && ...);
  }
  (std::index_sequence_for<Args...>{});
  if (!ok) return fail(std::move(refusal));
  return std::apply(
      [](auto&... slot) { return std::tuple<arg_value_t<Args>...>(std::move(*slot)...); }, slots);
}

// The argument lists of the fifteen commands, in read order.
namespace signatures {
inline constexpr auto get_image_info = signature("get_image_info", arg("path", read_text));
inline constexpr auto get_folder_images = signature("get_folder_images", arg("folder", read_text));
inline constexpr auto get_folder_stats = signature("get_folder_stats", arg("folder", read_text));
inline constexpr auto get_image_thumbnail = signature("get_image_thumbnail", arg("path", read_text),
                                                      arg("maxW", read_u32), arg("maxH", read_u32));
inline constexpr auto get_image_data_url = signature("get_image_data_url", arg("path", read_text));
inline constexpr auto get_crop_preview = signature(
    "get_crop_preview", arg("path", read_text), arg("x1", read_i64), arg("y1", read_i64),
    arg("x2", read_i64), arg("y2", read_i64), arg("maxW", read_u32), arg("maxH", read_u32));
inline constexpr auto crop_single =
    signature("crop_single", arg("task", read_crop_task_arg), arg("keepOriginal", read_bool));
inline constexpr auto crop_bulk =
    signature("crop_bulk", arg("tasks", read_crop_task_list), arg("keepOriginal", read_bool),
              arg("outputFolder", read_text));
inline constexpr auto get_merge_preview =
    signature("get_merge_preview", arg("basePath", read_text), arg("wmPath", read_text),
              arg("wmW", read_u32), arg("wmH", read_u32), arg("x", read_i32), arg("y", read_i32),
              arg("opacity", read_f32), arg("rotateZ", read_f32), arg("rotateX", read_f32),
              arg("rotateY", read_f32), arg("mirror", read_bool), arg("perspective", read_f32),
              arg("maxW", read_u32), arg("maxH", read_u32));
inline constexpr auto merge_single =
    signature("merge_single", arg("task", read_merge_task_arg), arg("keepOriginal", read_bool));
inline constexpr auto merge_bulk =
    signature("merge_bulk", arg("tasks", read_merge_task_list), arg("keepOriginal", read_bool),
              arg("outputFolder", read_text));
inline constexpr auto reduce_single =
    signature("reduce_single", arg("task", read_reduce_task_arg), arg("keepOriginal", read_bool));
inline constexpr auto reduce_bulk =
    signature("reduce_bulk", arg("tasks", read_reduce_task_list), arg("keepOriginal", read_bool),
              arg("outputFolder", read_text));
inline constexpr auto open_in_explorer = signature("open_in_explorer", arg("path", read_text));
inline constexpr auto open_file_dialog =
    signature("open_file_dialog", optional_arg("dir", read_optional_text));
}  // namespace signatures

// ---- answers ---------------------------------------------------------------------------

// The JSON text of a successful body result.
inline std::string answer_json(const std::string& text) {
  return json::string_text(text);
}
inline std::string answer_json(std::uint64_t count) {
  return std::to_string(count);
}
inline std::string answer_json(const ImageInfo& info) {
  std::string out;
  write_image_info(info, out);
  return out;
}
inline std::string answer_json(const std::vector<ImageInfo>& list) {
  return write_image_info_list(list);
}
inline std::string answer_json(const FolderStats& stats) {
  return write_folder_stats(stats);
}
inline std::string answer_json(std::monostate) {
  return "null";
}
inline std::string answer_json(const std::optional<std::string>& text) {
  return text ? answer_json(*text) : "null";
}

// Each gives the call its one answer; a call already answered is left alone.
void answer_success(CommandCall& call, std::string json_text);
void answer_failure(CommandCall& call, std::string_view text);  // as a JSON string

template <class T>
void answer(CommandCall& call, const Result<T>& result) {
  if (!result) {
    answer_failure(call, result.error());
  } else if constexpr (std::is_void_v<T>) {
    answer_success(call, "null");
  } else {
    answer_success(call, answer_json(*result));
  }
}

// ---- the table ---------------------------------------------------------------------------

struct CommandEntry {
  std::string_view name;
  std::function<void(CommandCall)> run;  // takes the call and answers it (now or from a task)
};

// Reads the arguments, runs the body on this thread and answers; a refusal answers without
// running the body. An exception escaping the body is answered as a failure with its text.
template <class Body, class... Args>
void run_command(CommandCall& call, const Signature<Args...>& sig, const Body& body) {
  try {
    auto args = read_arguments(call, sig);
    if (!args) return answer_failure(call, args.error());
    answer(call, std::apply(body, std::move(*args)));
  } catch (const std::exception& e) {
    answer_failure(call, e.what());
  } catch (...) {
    answer_failure(call, "unknown error");
  }
}

// A command run on the calling thread. Body: Result<T>(args...) with T one of the types that
// `answer_json` writes, or void for a null answer.
template <class Body, class... Args>
CommandEntry command(const Signature<Args...>& sig, Body body) {
  return {sig.name, [sig, body](CommandCall call) { run_command(call, sig, body); }};
}

// Starts `task` on the installed task runner.
void start_task(std::function<void()> task);

// A command handed whole, unread, to a task on the task runner. Body: either void(CommandCall)
// (reads with `read_arguments(call, sig)` and answers by itself, e.g. when a dialog closes), or
// a plain body as for `command`, which then runs inside the task.
template <class Body, class... Args>
CommandEntry task_command(const Signature<Args...>& sig, Body body) {
  return {sig.name, [sig, body](CommandCall call) {
            auto shared = std::make_shared<CommandCall>(std::move(call));
            try {
              start_task([shared, sig, body] {
                if constexpr (std::is_invocable_v<const Body&, CommandCall>) {
                  body(std::move(*shared));
                } else {
                  run_command(*shared, sig, body);
                }
              });
            } catch (const std::exception& e) {
              answer_failure(*shared, e.what());  // the task could not be started
            }
          }};
}

// Exact byte match of the name against the table, then the entry runs the call.
// False (declined, call released unanswered) when no entry has that name.
bool dispatch_with(std::span<const CommandEntry> table, CommandCall call);

// The registered commands.
std::span<const CommandEntry> command_table();

}  // namespace tessera::commands
