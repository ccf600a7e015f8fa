#pragma once
// The task of one delegated job: its sub-agent raced against the turn's cancel signal, the
// job's own cancel signal and the turn's deadline, then the job's final status.
#include <stop_token>
#include <string>

#include "local_agent/delegation/subagent.hpp"
#include "local_agent/run/runs.hpp"

namespace quarvel {

// How often the race looks again for what wakes nobody: a turn signal whose sender has gone
// (the turn has ended), a deadline on a clock of the test's.
inline constexpr std::chrono::milliseconds kJobRaceCheck{200};
// The final write is tried this many times in all, with this pause before each retry.
inline constexpr int kFinishAttempts = 4;
inline constexpr std::chrono::milliseconds kFinishRetryPause{50};

struct SpawnedJob {
  SubagentJob subagent;
  std::string id;
  RunSignal turn;
  std::stop_token cancel;  // the job's cancel signal
  std::stop_source done;   // the sender of its done signal
};

// The status a sub-agent's outcome gives, and its result text.
struct JobEnd {
  std::string status;
  std::string result;
};
JobEnd job_end(const Result<std::string>& outcome);

// The job's whole task: blocks until the final status is stored (or given up), then sets the
// done signal. Never throws.
void run_delegated_job(SpawnedJob job);

// Starts run_delegated_job on a thread of its own that nobody joins. When no thread can be
// made the job ends at once as "failed" with that error, which is also returned.
Status spawn_delegated_job(SpawnedJob job);

}  // namespace quarvel
