#include "shell/app_impl.h"

namespace tessera::shell {
namespace {

// The answer channel of an image command, handed to the dispatcher.
class CommandAnswer final : public commands::AnswerChannel {
 public:
  explicit CommandAnswer(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
  void resolve(std::string json_text) override { reply_->resolve(std::move(json_text)); }
  void reject(nlohmann::json value) override { reply_->reject(std::move(value)); }

 private:
  std::shared_ptr<Reply> reply_;
};

}  // namespace

void Application::Impl::command(Window* w, BridgeMessage msg, std::shared_ptr<Reply> reply) {
  if (!handler) {
    reply->reject(not_found_text(msg.cmd));
    return;
  }
  commands::CommandCall call;
  call.window = w->label;
  call.name = msg.cmd;
  call.payload = std::move(msg.payload);
  call.answer = std::make_unique<CommandAnswer>(reply);
  const std::string name = msg.cmd;
  if (!handler(std::move(call))) reply->reject(not_found_text(name));
}

}  // namespace tessera::shell
