#include "local_agent/workflow/workflow_child.hpp"

#include <unistd.h>

#include "common/json.hpp"
#include "local_agent/javascript/child_output.hpp"
#include "local_agent/workflow/workflow_runner.hpp"

namespace quarvel {

int run_workflow_child() {
  ignore_broken_pipe_signal();
  BufferedInput input(STDIN_FILENO);
  const auto write_line = [](std::string_view line) { return write_all(STDOUT_FILENO, line); };
  if (auto run = run_workflow(input, write_line); !run) {
    // Nobody may be listening any more; the exit code stays 0 either way.
    (void)write_line(write_json(Json{{"error", run.error()}}) + "\n");
  }
  return 0;
}

}  // namespace quarvel
