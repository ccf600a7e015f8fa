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

void with_account_header(HttpRequest& request, std::string_view account_id) {
  request.headers.emplace_back(std::string(kAccountIdHeader), std::string(account_id));
}

}  // namespace quarvel
