#pragma once
// What a command handler gets: its arguments, the application and the caller.
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "command/command_args.hpp"
#include "platform/invocation.hpp"

namespace quarvel {

inline constexpr std::string_view kStateNotReady = "application state is not ready";

class CommandCall {
 public:
  explicit CommandCall(const Invocation& invocation)
      : invocation_(invocation), args_(invocation.command, invocation.args, invocation.channels) {}

  std::string_view command() const { return invocation_.command; }
  const CommandArgs& args() const { return args_; }
  const Caller& caller() const { return invocation_.caller; }
  AppHandle& app() const { return *invocation_.app; }
  // For work that outlives the call.
  const std::shared_ptr<AppHandle>& shared_app() const { return invocation_.app; }

  // A managed state object by type; every type is registered before the first call.
  template <class T>
  Result<std::shared_ptr<T>> state() const {
    auto object = invocation_.app->state<T>();
    if (!object) return fail(std::string(kStateNotReady));
    return object;
  }

 private:
  const Invocation& invocation_;
  CommandArgs args_;
};

}  // namespace quarvel
