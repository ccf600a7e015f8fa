#include "local_agent/javascript/sandbox_child.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/process/system_call_filter.hpp"
#include "local_agent/javascript/child_output.hpp"
#include "local_agent/javascript/engine_confinement.hpp"
#include "local_agent/javascript/engine_thread.hpp"
#include "local_agent/javascript/engine_watchdog.hpp"
#include "local_agent/javascript/sandbox_evaluation.hpp"
#include "local_agent/javascript/sandbox_input.hpp"
#include "local_agent/javascript/sandbox_texts.hpp"

namespace quarvel {
namespace {

Json error_object(std::string_view text) { return Json{{"error", std::string(text)}}; }

// Writes the one result line; the exit code.
int write_result(const Json& result) {
  if (auto written = write_all(STDOUT_FILENO, write_json(result) + "\n"); !written) {
    // The parent reads nothing from us now; say why where a person might look.
    const std::string report = "quarvel: cannot write the sandbox result: " + written.error() + "\n";
    (void)write_all(STDERR_FILENO, report);
    return 101;
  }
  return 0;
}

}  // namespace

Status confine_javascript_child() { return confine_engine_child(); }

int run_javascript_child() {
  ignore_broken_pipe_signal();
  if (auto confined = confine_javascript_child(); !confined) return unconfined_exit(confined.error());
  auto input = read_script_input(STDIN_FILENO);
  if (!input) return write_result(error_object(sandbox_text::kInvalidInput));

  // Engine work stuck in native code past the deadline ends with the time-out line.
  EngineWatchdog watchdog;
  const Json timed_out = error_object(sandbox_text::kTimedOut);
  auto ran = run_on_engine_thread([&] {
    const Json result = evaluate_sandbox_input(*input, [&](SteadyInstant deadline) {
      watchdog.arm(deadline, [&] { return write_result(timed_out); });
    });
    watchdog.disarm();
    // The line is all that is left: the process ends from here, with nothing to flush,
    // rather than after waking the other threads and unloading what it holds.
    std::_Exit(write_result(result));
  });
  // Reached only when the engine's thread could not be started.
  if (!ran) return write_result(error_object(sandbox_text::kNoRuntime));
  return 0;
}

}  // namespace quarvel
