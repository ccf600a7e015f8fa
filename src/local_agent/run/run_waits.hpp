#pragma once
// The waits of a run, each bounded by the run's cancel signal and deadline.
//
// Every race polls in the order of common/race.hpp: cancel (run_text::kStopped; a run that
// has left Runs counts as cancelled), then the deadline (run_text::kTimedOut), then the
// work, whose own result, success or failure, passes unchanged. A lost race abandons its
// work: a blocking task runs on to its end, its result unseen.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/completion.hpp"
#include "common/json.hpp"
#include "common/race.hpp"
#include "common/result.hpp"
#include "local_agent/gateway/model_request.hpp"
#include "local_agent/run/run_texts.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent/sidecar/harness_process.hpp"

namespace quarvel {

// The text a race lost to cancel or the deadline ends with; empty for a finished race.
std::string_view run_race_text(RaceOutcome outcome);

// Runs fn on the blocking pool raced against the run, as the set-up waits of a turn do
// (no check first: a cancel set before the race still wins at once). fn's result, or one of
// the two texts; a task that failed inside gives kTaskLostText.
template <class F>
BlockingResult<F> race_run_blocking(const RunSignal& signal, F fn) {
  auto raced = race_blocking(signal.cancel, run_race_deadline(signal), ClosedCancel::run_signal, std::move(fn));
  if (raced.outcome != RaceOutcome::done) return fail(std::string(run_race_text(raced.outcome)));
  return std::move(*raced.value);
}

// One message to the harness: check_run_cancelled first (the message is not sent when it
// fails), then the send raced against the run. The harness's own failures pass unchanged.
// The turn holds its registration while it talks to its harness, so here only a set signal
// or the deadline ends the send early.
Status race_harness_send(const RunSignal& signal, HarnessProcess& harness, const Json& message);

// The harness's next message, after the same check: its wait raced against the run the same
// way. The harness's own failures pass unchanged.
Result<Json> race_harness_recv(const RunSignal& signal, HarnessProcess& harness);

// One model call: check_run_cancelled first (nothing is sent when it fails), then
// send_model_request bounded by the run's signal and deadline. A call that the cancel or the
// deadline ended gives that one's text, cancel looked at first; else the gateway's own result.
Result<ModelStream> race_model_request(const RunSignal& signal, Json body, const ModelCall& call,
                                       std::shared_ptr<AuthState> auth);

}  // namespace quarvel
