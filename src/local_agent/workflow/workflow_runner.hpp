#pragma once
// The workflow runner's step loop over the parent's line protocol.
#include <functional>
#include <string_view>

#include "common/result.hpp"
#include "local_agent/javascript/engine_watchdog.hpp"
#include "local_agent/workflow/child_line_reader.hpp"

namespace quarvel {

inline constexpr int kMaxWorkflowSteps = 5;

// Writes one whole line (its line feed included) to the parent.
using LineWriter = std::function<Status(std::string_view line)>;

// Runs one workflow: the first line, the body, then steps until the result line has
// been written. The failure text when the run failed; the caller reports it. Every
// engine entry is held to its deadline by `watchdog`, which writes the failure line
// that entry would have led to when the engine does not come back.
Status run_workflow(BufferedInput& input, const LineWriter& write_line, EngineWatchdog& watchdog);

}  // namespace quarvel
