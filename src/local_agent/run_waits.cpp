#include "local_agent/run_waits.hpp"

#include "local_agent/sidecar/sidecar_transport.hpp"

namespace quarvel {

std::string_view run_race_text(RaceOutcome outcome) {
  switch (outcome) {
    case RaceOutcome::cancelled:
      return run_text::kStopped;
    case RaceOutcome::deadline_passed:
      return run_text::kTimedOut;
    case RaceOutcome::done:
      break;
  }
  return {};
}

Status race_harness_send(const RunSignal& signal, HarnessProcess& harness, const Json& message) {
  if (auto go_on = check_run_cancelled(signal); !go_on) return go_on;
  auto sent = sidecar_send(harness, message, RunBounds{signal.cancel, signal.deadline});
  if (sent) return {};
  switch (sent.error().kind) {
    case SidecarFailure::cancelled:
      return fail(std::string(run_text::kStopped));
    case SidecarFailure::run_deadline:
      return fail(std::string(run_text::kTimedOut));
    case SidecarFailure::harness:
      break;
  }
  return fail(std::move(sent.error().text));
}

Result<ModelStream> race_model_request(const RunSignal& signal, Json body, const ModelCall& call,
                                       std::shared_ptr<AuthState> auth) {
  if (auto go_on = check_run_cancelled(signal); !go_on) return fail(std::move(go_on.error()));
  auto sent = send_model_request(std::move(body), call, std::move(auth), signal.cancel, signal.deadline);
  // The call ends at once on either; which one it was is the run's to say. A run's signal
  // without a source has been closed: its run has left Runs.
  if (signal.cancel.stop_requested() || !signal.cancel.stop_possible()) return fail(std::string(run_text::kStopped));
  if (std::chrono::steady_clock::now() >= signal.deadline) return fail(std::string(run_text::kTimedOut));
  return sent;
}

}  // namespace quarvel
