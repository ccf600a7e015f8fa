#pragma once
// What the application installs into the window shell: the single-instance callback,
// the set-up hook, the run-event handler and the one command handler.
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "platform/app_handle.hpp"
#include "platform/invocation.hpp"
#include "platform/run_event.hpp"
#include "platform/single_instance.hpp"

namespace quarvel {

// The shell's own commands (event listen and unlisten, channel data).
using ShellCommands = std::function<void(Invocation&)>;

struct ShellHooks {
  std::function<void(AppHandle&, const SecondStart&)> on_second_instance;
  // Runs once on the UI thread after window "main" was created; an error ends start-up.
  std::function<Status(const std::shared_ptr<AppHandle>&)> setup;
  std::function<void(AppHandle&, RunEvent)> on_run_event;
  // Every call from the page, sender already identified; the handler tests the
  // permission and answers through the invocation's reply.
  std::function<void(Invocation, const ShellCommands&)> invoke_handler;
};

}  // namespace quarvel
