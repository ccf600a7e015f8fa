#pragma once
// The workflow runner's engine: one limited runtime and context for the whole run,
// behind the shared deadline.
#include <chrono>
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
  // Moves the deadline to one step budget from now.
  Status restart_deadline();
  // The deadline set last.
  std::chrono::steady_clock::time_point deadline() const { return deadline_at_; }
  // Whether the interrupt handler has ever stopped script code; any thread may ask.
  bool interrupted() const { return gate_.fired(); }

  // Evaluates a text as a strict global script; false when it threw, was refused or
  // was interrupted.
  bool evaluate(std::string_view text);

  // Runs queued jobs one at a time until none is left.
  JobsOutcome run_pending_jobs();

  // The text of "snapshot()"; a failure when it throws or gives no string.
  Result<std::string> workflow_snapshot();

  // Hands an answer line to the body: the answer is read by the engine's JSON parser,
  // as data, and passed to the global `resume`. False when that fails.
  bool resume(const Json& answer);

 private:
  // Declared before the runtime so that it outlives it.
  std::shared_ptr<WorkflowDeadline> deadline_;
  std::chrono::steady_clock::time_point deadline_at_{};
  InterruptGate gate_;
  RuntimeHandle runtime_;
  ContextHandle context_;
};

}  // namespace quarvel
