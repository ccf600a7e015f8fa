/*
 * Keeps one deadline under a mutex: restart moves it forward by one step budget, and
 * workflow_interrupt compares the current time with it.
 */
#include "local_agent/workflow/workflow_deadline.hpp"

#include <system_error>

namespace quarvel {

Result<std::chrono::steady_clock::time_point> WorkflowDeadline::restart() {
  try {
    std::lock_guard lock(mutex_);
    at_ = std::chrono::steady_clock::now() + kWorkflowStepBudget;
    return at_;
  } catch (const std::system_error&) {
    return fail(std::string(kPoisonedLock));
  }
}

std::shared_ptr<WorkflowDeadline> start_workflow_deadline() {
  return std::make_shared<WorkflowDeadline>(std::chrono::steady_clock::now() + kWorkflowStepBudget);
}

bool workflow_interrupt(const WorkflowDeadline& deadline) {
  try {
    std::lock_guard lock(deadline.mutex_);
    return std::chrono::steady_clock::now() > deadline.at_;
  } catch (const std::system_error&) {
    // A lock that throws counts as past the deadline, so the engine is stopped rather than left
    // running.
    return true;
  }
}

}  // namespace quarvel
