#pragma once
// The workflow runner's deadline, shared by the step loop (which moves it) and the
// engine's interrupt handler (which reads it).
#include <chrono>
#include <memory>
#include <mutex>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::chrono::seconds kWorkflowStepBudget{1};

class WorkflowDeadline {
 public:
  explicit WorkflowDeadline(std::chrono::steady_clock::time_point at) : at_(at) {}

  // Moves the deadline to now plus one step budget; the new deadline.
  Result<std::chrono::steady_clock::time_point> restart();

 private:
  friend bool workflow_interrupt(const WorkflowDeadline& deadline);

  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point at_;  // guarded by mutex_
};

// Makes a deadline one step budget from now.
std::shared_ptr<WorkflowDeadline> start_workflow_deadline();

// The runner's interrupt test: true once now is strictly later than the deadline,
// and true when the lock cannot be taken.
bool workflow_interrupt(const WorkflowDeadline& deadline);

}  // namespace quarvel
