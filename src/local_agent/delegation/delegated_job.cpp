#include "local_agent/delegation/delegated_job.hpp"

#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "common/clock.hpp"
#include "common/completion.hpp"
#include "common/detached_thread.hpp"
#include "local_agent/delegation/delegation_texts.hpp"
#include "local_agent/delegation/job_registry.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kJobStackBytes = 1024 * 1024;

// The turn's deadline on the turn's clock; a test's clock also sets deadline_reached.
bool deadline_passed(const RunSignal& turn) {
  return turn.deadline_reached.stop_requested() || turn.clock->monotonic_now() >= turn.deadline;
}

// Runs the sub-agent on a thread of its own and waits for whichever comes first: its outcome,
// a stop of the turn or of the job, or the turn's deadline. A turn that ends at its deadline
// closes its signal too: past the deadline a closed signal is the deadline. A loser is stopped
// and awaited, so its harness has ended when this returns.
Result<std::string> race_subagent(const SpawnedJob& job) {
  std::stop_source stop;
  auto outcome = std::make_shared<Completion<Result<std::string>>>();
  std::jthread loop([&job, outcome, token = stop.get_token()] {
    try {
      outcome->set(run_subagent(job.subagent, token));
    } catch (...) {
      outcome->set(fail(std::string(kTaskLostText)));
    }
  });
  Result<std::string> decided = fail(std::string(delegation_text::kStopped));
  for (;;) {
    if (job.turn.cancel.stop_requested() || signal_set_or_closed(job.cancel)) break;
    if (deadline_passed(job.turn)) {
      decided = fail(std::string(delegation_text::kTimedOut));
      break;
    }
    if (!job.turn.cancel.stop_possible()) break;
    if (auto value = outcome->try_take()) {
      decided = std::move(*value);
      break;
    }
    const auto until = std::min(race_deadline(job.turn), std::chrono::steady_clock::now() + kJobRaceCheck);
    std::stop_source woken;
    std::stop_callback on_turn(job.turn.cancel, [&woken] { woken.request_stop(); });
    std::stop_callback on_job(job.cancel, [&woken] { woken.request_stop(); });
    std::stop_callback on_deadline(job.turn.deadline_reached, [&woken] { woken.request_stop(); });
    outcome->wait_any(woken.get_token(), until);
  }
  stop.request_stop();
  return decided;
}

// The guarded final write, tried again after a pause while it fails (a poisoned connection
// stays poisoned: no retry); no lock is held while waiting. Giving up leaves one line on
// standard error, and the job's entry goes either way. A poisoned registry skips both.
void store_end(const SpawnedJob& job, const JobEnd& end) {
  const DelegationContext& context = job.subagent.context;
  const FinishJob& finish = context.finish ? context.finish : FinishJob(finish_job);
  for (int attempt = 0; attempt < kFinishAttempts; ++attempt) {
    if (attempt != 0) std::this_thread::sleep_for(kFinishRetryPause);
    auto registry = job_registry().lock();
    if (!registry) return;
    auto db = context.store->connection->lock();
    const Status stored = db ? finish(**db, context.workspace_id, context.chat_id, job.id, end.status, end.result,
                                      now_unix_ms())
                             : Status(fail(std::move(db.error())));
    if (stored || !db || attempt + 1 == kFinishAttempts) {
      (*registry)->erase(job.id);
      if (!stored) {
        std::fprintf(stderr, "quarvel: job %s: final status \"%s\" not stored: %s\n", job.id.c_str(),
                     end.status.c_str(), stored.error().c_str());
      }
      return;
    }
  }
}

}  // namespace

JobEnd job_end(const Result<std::string>& outcome) {
  if (outcome) return JobEnd{"completed", *outcome};
  const std::string& text = outcome.error();
  if (text == delegation_text::kStopped) return JobEnd{"cancelled", text};
  if (text.starts_with("UNKNOWN:")) return JobEnd{"unknown", text};
  return JobEnd{"failed", text};
}

void run_delegated_job(SpawnedJob job) {
  try {
    const JobEnd end = job_end(race_subagent(job));
    store_end(job, end);
  } catch (...) {
    std::fprintf(stderr, "quarvel: job %s ended abnormally\n", job.id.c_str());
  }
  job.done.request_stop();
}

Status spawn_delegated_job(SpawnedJob job) {
  auto shared = std::make_shared<SpawnedJob>(std::move(job));
  auto started = spawn_detached_thread([shared] { run_delegated_job(std::move(*shared)); }, kJobStackBytes);
  if (!started) {
    store_end(*shared, JobEnd{"failed", started.error()});
    shared->done.request_stop();
  }
  return started;
}

}  // namespace quarvel
