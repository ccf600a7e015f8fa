#pragma once
// The workflow runner's engine: one limited runtime and context for the whole run,
// behind the shared deadline.
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/javascript/interrupt_gate.hpp"
#include "local_agent/javascript/quickjs_api.hpp"
#include "local_agent/workflow/workflow_deadline.hpp"

namespace quarvel {

enum class JobsOutcome { drained, job_failed, past_deadline };

class WorkflowEngine {
 public:
  WorkflowEngine();
  WorkflowEngine(const WorkflowEngine&) = delete;
  WorkflowEngine& operator=(const WorkflowEngine&) = delete;

  // Creates the runtime with its limits, starts the deadline, installs the interrupt
  // handler and creates the context; the engine's own text on failure.
  Status start();
  Status restart_deadline() { return deadline_->restart(); }

  // Evaluates a text as a strict global script; false when it threw, was refused or
  // was interrupted.
  bool evaluate(std::string_view text);

  // Runs queued jobs one at a time until none is left.
  JobsOutcome run_pending_jobs();

  // The text of "snapshot()"; a failure when it throws or gives no string.
  Result<std::string> workflow_snapshot();

  // Hands an answer line to the body through "resume(...)"; false when that fails.
  bool resume(const Json& answer);

 private:
  // Declared before the runtime so that it outlives it.
  std::shared_ptr<WorkflowDeadline> deadline_;
  InterruptGate gate_;
  RuntimeHandle runtime_;
  ContextHandle context_;
};

}  // namespace quarvel
