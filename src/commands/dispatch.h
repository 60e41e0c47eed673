#pragma once
// The single entry point of the image commands: one page call in, exactly one answer out.
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessera::commands {

// Where the answer of one call goes. The shell implements it; it may be used from any thread
// and takes exactly one answer.
class AnswerChannel {
 public:
  virtual ~AnswerChannel() = default;
  virtual void resolve(std::string json_text) = 0;    // success: a JSON text
  virtual void reject(nlohmann::json value) = 0;      // failure: a JSON value (always a string here)
};

using RawBytes = std::vector<uint8_t>;

// One page call as the shell hands it over.
struct CommandCall {
  std::string window;                                  // label of the calling window
  std::string name;                                    // command name, compared byte for byte
  std::variant<nlohmann::json, RawBytes> payload;      // arguments object, or raw bytes
  std::unique_ptr<AnswerChannel> answer;
  std::vector<std::string> access;                     // resolved access entries; unused here
};

// True: one of the fifteen commands; answered, or to be answered by its task.
// False: declined; released without an answer (the shell answers `command_not_found_text`).
bool dispatch_command(CommandCall call);
inline bool command_handler(CommandCall call) { return dispatch_command(std::move(call)); }

// "Command {} not found", for the shell to answer a declined call.
std::string command_not_found_text(const std::string& name);

// Runs `open_file_dialog` calls off the main thread; the shell installs its runtime at start-up.
using TaskRunner = std::function<void(std::function<void()>)>;
void set_task_runner(TaskRunner runner);

// Whether the program is ending. The shell sets it when its last window closes (or a page ends
// the program): a running bulk command then starts none of its remaining tasks, so that the
// process can end soon, while the tasks already running finish their files. One flag for the
// whole process, as the worker pool is one; any thread. Tests clear it again.
void set_stop_requested(bool stop);
bool stop_requested();

}  // namespace tessera::commands
