#pragma once
// How a workflow hands its task requests to sub-agents. The real one runs them as
// read-only sub-agent jobs of the turn; tests script it.
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/run/runs.hpp"

namespace quarvel {

class WorkflowDelegate {
 public:
  virtual ~WorkflowDelegate() = default;

  // Runs the tasks of `line` (the runner's {"tasks":[{"label","prompt"},...]}) as the tool
  // "workflow" would and returns when every job has ended: {"jobs":[{"status","output"},...]}
  // in task order, or the delegation's own error text. Called on a blocking worker, which
  // may be abandoned when the run is cancelled or times out; `run` tells the jobs so.
  virtual Result<Json> delegate_tasks(const Json& line, const RunSignal& run) = 0;
};

}  // namespace quarvel
