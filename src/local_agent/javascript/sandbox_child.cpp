#include "local_agent/javascript/sandbox_child.hpp"

#include <unistd.h>

#include <string>

#include "local_agent/javascript/child_output.hpp"
#include "local_agent/javascript/sandbox_evaluation.hpp"
#include "local_agent/javascript/sandbox_input.hpp"
#include "local_agent/javascript/sandbox_texts.hpp"

namespace quarvel {

int run_javascript_child() {
  ignore_broken_pipe_signal();
  auto input = read_script_input(STDIN_FILENO);
  const Json result =
      input ? evaluate_sandbox_input(*input) : Json{{"error", std::string(sandbox_text::kInvalidInput)}};
  if (auto written = write_all(STDOUT_FILENO, write_json(result) + "\n"); !written) {
    // The parent reads nothing from us now; say why where a person might look.
    const std::string report = "quarvel: cannot write the sandbox result: " + written.error() + "\n";
    (void)write_all(STDERR_FILENO, report);
    return 101;
  }
  return 0;
}

}  // namespace quarvel
