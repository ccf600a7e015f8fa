#include "local_agent/run/run_waits.hpp"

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

namespace {

std::string sidecar_failure_text(SidecarError error) {
  switch (error.kind) {
    case SidecarFailure::cancelled:
      return std::string(run_text::kStopped);
    case SidecarFailure::run_deadline:
      return std::string(run_text::kTimedOut);
    case SidecarFailure::harness:
      break;
  }
  return std::move(error.text);
}

}  // namespace

Status race_harness_send(const RunSignal& signal, HarnessProcess& harness, const Json& message) {
  if (auto go_on = check_run_cancelled(signal); !go_on) return go_on;
  auto sent = sidecar_send(harness, message, RunBounds{signal.cancel, race_deadline(signal)});
  if (sent) return {};
  return fail(sidecar_failure_text(std::move(sent.error())));
}

Result<Json> race_harness_recv(const RunSignal& signal, HarnessProcess& harness) {
  if (auto go_on = check_run_cancelled(signal); !go_on) return fail(std::move(go_on.error()));
  auto received = sidecar_recv(harness, RunBounds{signal.cancel, race_deadline(signal)});
  if (received) return std::move(*received);
  return fail(sidecar_failure_text(std::move(received.error())));
}

Result<ModelStream> race_model_request(const RunSignal& signal, Json body, const ModelCall& call,
                                       std::shared_ptr<AuthState> auth) {
  if (auto go_on = check_run_cancelled(signal); !go_on) return fail(std::move(go_on.error()));
  const auto deadline = race_deadline(signal);
  auto sent = send_model_request(std::move(body), call, std::move(auth), signal.cancel, deadline);
  // The call ends at once on either; which one it was is the run's to say. A run's signal
  // without a source has been closed: its run has left Runs.
  if (signal.cancel.stop_requested() || !signal.cancel.stop_possible()) return fail(std::string(run_text::kStopped));
  if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(run_text::kTimedOut));
  return sent;
}

}  // namespace quarvel
