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

// The exchange watched the run's wake-up, so which of the run's two ended it is the run's
// to say: cancel first, then the deadline on the run's own clock.
std::string sidecar_failure_text(const RunSignal& signal, SidecarError error) {
  if (error.kind == SidecarFailure::harness) return std::move(error.text);
  if (Status open = check_run_cancelled(signal); !open) return std::move(open.error());
  return std::string(error.kind == SidecarFailure::cancelled ? run_text::kStopped : run_text::kTimedOut);
}

}  // namespace

Status race_harness_send(const RunSignal& signal, HarnessProcess& harness, const Json& message) {
  if (auto go_on = check_run_cancelled(signal); !go_on) return go_on;
  const RunWake wake(signal);
  auto sent = sidecar_send(harness, message, RunBounds{wake.token(), race_deadline(signal)});
  if (sent) return {};
  return fail(sidecar_failure_text(signal, std::move(sent.error())));
}

Result<Json> race_harness_recv(const RunSignal& signal, HarnessProcess& harness) {
  if (auto go_on = check_run_cancelled(signal); !go_on) return fail(std::move(go_on.error()));
  const RunWake wake(signal);
  auto received = sidecar_recv(harness, RunBounds{wake.token(), race_deadline(signal)});
  if (received) return std::move(*received);
  return fail(sidecar_failure_text(signal, std::move(received.error())));
}

Result<ModelStream> race_model_request(const RunSignal& signal, Json body, const ModelCall& call,
                                       std::shared_ptr<AuthState> auth) {
  if (auto go_on = check_run_cancelled(signal); !go_on) return fail(std::move(go_on.error()));
  const RunWake wake(signal);
  auto sent = send_model_request(std::move(body), call, std::move(auth), wake.token(), race_deadline(signal));
  // The call ends at once on either; which one it was is the run's to say. A run's signal
  // without a source has been closed: its run has left Runs.
  if (!signal.cancel.stop_possible()) return fail(std::string(run_text::kStopped));
  if (auto go_on = check_run_cancelled(signal); !go_on) return fail(std::move(go_on.error()));
  return sent;
}

}  // namespace quarvel
