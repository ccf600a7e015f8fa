#include "local_agent/workflow/workflow_child.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/json.hpp"
#include "common/process/system_call_filter.hpp"
#include "local_agent/javascript/child_output.hpp"
#include "local_agent/javascript/engine_confinement.hpp"
#include "local_agent/javascript/engine_thread.hpp"
#include "local_agent/javascript/engine_watchdog.hpp"
#include "local_agent/workflow/workflow_runner.hpp"

namespace quarvel {

Status confine_workflow_child() { return confine_engine_child(); }

int run_workflow_child() {
  ignore_broken_pipe_signal();
  if (auto confined = confine_workflow_child(); !confined) return unconfined_exit(confined.error());
  BufferedInput input(STDIN_FILENO);
  const LineWriter write_line = [](std::string_view line) { return write_all(STDOUT_FILENO, line); };
  const auto write_failure = [&](const std::string& text) {
    // Nobody may be listening any more; the exit code stays 0 either way.
    (void)write_line(write_json(Json{{"error", text}}) + "\n");
  };
  EngineWatchdog watchdog;
  auto ran = run_on_engine_thread([&] {
    if (auto run = run_workflow(input, write_line, watchdog); !run) write_failure(run.error());
    // The last line is out: the process ends from here, with nothing to flush, rather
    // than after waking the other threads and unloading what it holds.
    std::_Exit(0);
  });
  if (!ran) write_failure(ran.error());
  return 0;
}

}  // namespace quarvel
