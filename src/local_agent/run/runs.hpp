#pragma once
// The registry of the agent turns that are running: one per process, a managed state
// object shared by reference counting. Commands on the UI thread reach a turn that runs on
// the async workers through it (cancel it, steer it, answer its review); the exit hook and
// sign-out cancel every turn. Nothing in it outlives the process.
//
// Locking: one poisonable lock over four tables keyed by RunKey, held for map work only and
// never across a wait, with one exception: queue_steering holds it while its write takes
// the account connection's lock. Lock order: Runs before an account connection, never the
// other way round. A lock left poisoned by a holder that failed inside reads as
// run_text::kRunsBusy, except that a cancel succeeds without effect and cancel_all_runs and
// unregistering do nothing.
//
// A run's cancel signal is a std::stop_source kept in the `active` table: requesting stop
// sets it for good and wakes every waiter; unregistering drops it, which closes the signal.
// Runs read their signal (a std::stop_token) without the registry's lock.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/one_shot.hpp"
#include "common/race.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxActiveRuns = 8;
inline constexpr std::size_t kMaxPendingCancels = 256;
// A cancel that came before its run is remembered this long (whole seconds).
inline constexpr std::chrono::seconds kPendingCancelLifetime{60};
// A run's deadline, from its registration.
inline constexpr std::chrono::seconds kRunDeadline{720};

// The identity of one run; requestId is also the turn's id. Equal when all four texts are
// equal byte for byte.
struct RunKey {
  std::string access_id;
  std::string workspace_id;
  std::string chat_id;
  std::string request_id;

  auto operator<=>(const RunKey&) const = default;
  bool operator==(const RunKey&) const = default;
};

// What every step of a run carries to know whether to go on. Cheap to copy.
struct RunSignal {
  std::stop_token cancel;
  std::chrono::steady_clock::time_point deadline;
  // The registry's clock, which the deadline is measured on. Races wait on the steady
  // clock, which is what the system clock source gives.
  const Clock* clock = &system_clock_source();
  // Set when a test's clock reaches the deadline (Clock::reaching); never on the real clock.
  std::stop_token deadline_reached{};
};

// What the page answered to a review.
struct ReviewAnswer {
  bool approved = false;
  Json answers;  // null when the page sent none
};

class Runs;
struct RegisteredRun;
Result<RegisteredRun> register_run(const std::shared_ptr<Runs>& runs, RunKey key);

// The turn's hold on its registration. Dropping it unregisters the run on every way out:
// its active entry (closing its cancel signal), its steering list and its pending review
// (whose waiter learns that no answer will come). A remembered cancel stays.
class RunRegistration {
 public:
  RunRegistration(RunRegistration&& other) noexcept;
  RunRegistration& operator=(RunRegistration&& other) noexcept;
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;
  ~RunRegistration();

  const RunKey& key() const { return key_; }
  Runs& runs() const { return *runs_; }

 private:
  friend Result<RegisteredRun> register_run(const std::shared_ptr<Runs>& runs, RunKey key);
  RunRegistration(std::shared_ptr<Runs> runs, RunKey key) : runs_(std::move(runs)), key_(std::move(key)) {}
  void release() noexcept;

  std::shared_ptr<Runs> runs_;  // null once moved from
  RunKey key_;
};

struct RegisteredRun {
  RunRegistration registration;
  RunSignal signal;
};

class Runs {
 public:
  // The clock measures the 60 s of a remembered cancel and the 720 s of a run.
  explicit Runs(const Clock& clock = system_clock_source()) : clock_(clock) {}
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;

  // The steer command's registry half, under the lock for its whole run: kSteerRunEnded when
  // the run is not active or cancelled, kSteerNotOpen without a steering list; then `write`
  // runs (still under the lock) and its text, if any, joins the list. `write` gives the text
  // to queue, nothing when there is nothing to queue, or its failure.
  Status queue_steering(const RunKey& key, const std::function<Result<std::optional<std::string>>()>& write);
  // The cancel command's registry half: sets the active run's signal, or remembers the
  // cancel for 60 s (after the purge; dropped when 256 are remembered). Does nothing when
  // the lock is poisoned.
  void cancel(const RunKey& key);
  // The answer command's registry half: kReviewGone unless the run is active, not cancelled
  // and waits for exactly this review id (another id leaves the review in place);
  // kReviewOver when the waiting side has gone.
  Status answer_review(const RunKey& key, std::string_view review_id, ReviewAnswer answer);
  // Sets every active run's signal; removes nothing. Does nothing when the lock is poisoned.
  void cancel_all();

  const Clock& clock() const { return clock_; }

 private:
  friend class RunRegistration;
  friend Result<RegisteredRun> register_run(const std::shared_ptr<Runs>& runs, RunKey key);
  friend Status open_steering(const RunRegistration& run);
  friend Result<std::vector<std::string>> take_steering(const RunRegistration& run, bool close_if_empty);
  friend Result<OneShotReceiver<ReviewAnswer>> register_review(const RunRegistration& run, std::string review_id);

  struct PendingReview {
    std::string review_id;
    OneShotSender<ReviewAnswer> reply;
  };
  struct Tables {
    std::map<RunKey, std::stop_source> active;              // at most kMaxActiveRuns
    std::map<RunKey, std::vector<std::string>> steering;    // only for active keys
    std::map<RunKey, std::chrono::steady_clock::time_point> pending_cancels;
    std::map<RunKey, PendingReview> reviews;                // only for active keys
  };

  void unregister(const RunKey& key) noexcept;
  void purge_pending_cancels(Tables& tables) const;

  const Clock& clock_;
  Guarded<Tables> tables_;
};

// Registers a run, in this order: purge remembered cancels 60 s old or older; a cancel
// remembered for this key gives kStopped (and stays until it expires); 8 active runs, or an
// active run of the same account, workspace and chat, give kChatBusy; then the same
// account's runs in other workspaces are cancelled (they stay registered until they end)
// and the run enters with a fresh signal and a deadline 720 s from now. A refused run
// changes nothing but the purge.
Result<RegisteredRun> register_run(const std::shared_ptr<Runs>& runs, RunKey key);

// Steering opens once the turn has begun in the database: an empty list, replacing any.
Status open_steering(const RunRegistration& run);

// Takes the queued texts in arrival order. With close_if_empty and nothing queued the list
// is removed, so later steers are refused instead of lost.
Result<std::vector<std::string>> take_steering(const RunRegistration& run, bool close_if_empty);

// Enters the run's one pending review and gives the waiting end of its reply slot: kStopped
// when the run is not active, is cancelled or already waits for a review.
Result<OneShotReceiver<ReviewAnswer>> register_review(const RunRegistration& run, std::string review_id);

// Called by the exit hook and by sign-out: raises every active run's cancel signal without
// waiting for the runs to end.
inline void cancel_all_runs(Runs& runs) { runs.cancel_all(); }

// Before every awaited step of a run: kStopped when its signal is set (looked at first),
// kTimedOut when the registry's clock is at or past its deadline. Takes no lock of the
// registry.
Status check_run_cancelled(const RunSignal& signal);

// The run's deadline on the steady clock, which the races wait on: the time left on the
// registry's clock, counted from now. The same instant for the real clock; for a test's
// clock, which stands apart from the steady one, an instant the races can use.
std::chrono::steady_clock::time_point race_deadline(const RunSignal& signal);

// The run's deadline as a race takes it: race_deadline's instant, and the signal that a
// test's clock sets when it reaches the deadline, which the steady instant cannot see coming.
RaceDeadline run_race_deadline(const RunSignal& signal);

// What a wait of the run that watches a single token with a steady deadline (race_deadline)
// watches: the run's cancel signal itself on the real clock; on a test's clock, a token also
// set when that clock reaches the deadline. A wait it ended was ended by one of the two, and
// check_run_cancelled says which. Lives as long as the wait.
class RunWake {
 public:
  explicit RunWake(const RunSignal& signal) : either_(signal.cancel, signal.deadline_reached) {}
  const std::stop_token& token() const { return either_.token(); }

 private:
  EitherStop either_;
};

}  // namespace quarvel
