/*
 * Implements the run registry. register_run enters a turn under the one lock and hands back a
 * RunRegistration whose release removes the run's active, steering and review rows again. While
 * the run is registered, the turn opens and drains its steering list and parks one review reply
 * slot, and UI commands reach the same tables through cancel, queue_steering and answer_review. A
 * cancel for a key not yet registered is kept in pending_cancels, so a later register_run for that
 * key is refused.
 */
#include "local_agent/run/runs.hpp"

#include <algorithm>
#include <utility>

#include "local_agent/run/run_texts.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> busy() { return fail(std::string(run_text::kRunsBusy)); }

// Ignores request_id, so a second request in the same chat counts as the same chat and is refused
// while one runs.
bool same_chat(const RunKey& a, const RunKey& b) {
  return a.access_id == b.access_id && a.workspace_id == b.workspace_id && a.chat_id == b.chat_id;
}

}  // namespace

RunRegistration::RunRegistration(RunRegistration&& other) noexcept
    : runs_(std::move(other.runs_)), key_(std::move(other.key_)) {
  // Leaves the source explicitly empty, so its destructor's release does nothing.
  other.runs_.reset();
}

RunRegistration& RunRegistration::operator=(RunRegistration&& other) noexcept {
  if (this != &other) {
    // Drops this hold's own run first, so assigning over a live registration unregisters that run.
    release();
    runs_ = std::move(other.runs_);
    other.runs_.reset();
    key_ = std::move(other.key_);
  }
  return *this;
}

RunRegistration::~RunRegistration() { release(); }

// noexcept because the destructor calls it; a null runs_ means moved from or already released.
void RunRegistration::release() noexcept {
  if (!runs_) return;
  runs_->unregister(key_);
  runs_.reset();
}

void Runs::purge_pending_cancels(Tables& tables) const {
  const auto now = clock_.monotonic_now();
  // Example: an entry stamped at 10 s is erased once now reaches 70 s; at 69 s it stays.
  std::erase_if(tables.pending_cancels, [&](const auto& entry) { return now - entry.second >= kPendingCancelLifetime; });
}

Result<RegisteredRun> register_run(const std::shared_ptr<Runs>& runs, RunKey key) {
  auto tables = runs->tables_.lock();
  // A poisoned lock refuses with kRunsBusy before anything changes.
  if (!tables) return busy();
  runs->purge_pending_cancels(**tables);
  // The remembered cancel is not consumed, so every retry of this key is refused until it expires.
  if ((*tables)->pending_cancels.contains(key)) return fail(std::string(run_text::kStopped));
  auto& active = (*tables)->active;
  // Checked before the same-chat scan: with 8 active runs, even a new chat gets kChatBusy.
  if (active.size() >= kMaxActiveRuns) return fail(std::string(run_text::kChatBusy));
  for (const auto& [other, signal] : active) {
    if (same_chat(other, key)) return fail(std::string(run_text::kChatBusy));
  }
  // One account runs in one workspace at a time: a send elsewhere stops the others.
  for (auto& [other, signal] : active) {
    // Only requests stop. The stopped runs stay in active until their registrations drop, so they
    // still count toward the limit.
    if (other.access_id == key.access_id && other.workspace_id != key.workspace_id) signal.request_stop();
  }
  std::stop_source signal;
  // Example: registered when the clock reads 100 s, the deadline is 820 s; reaching(deadline)
  // gives the token a test clock sets at that instant.
  const auto deadline = runs->clock_.monotonic_now() + kRunDeadline;
  // The token is taken before the source moves into the map; it shares the source's stop state, so
  // it still sees request_stop on the stored source.
  const RunSignal handle{signal.get_token(), deadline, &runs->clock_, runs->clock_.reaching(deadline)};
  active.emplace(key, std::move(signal));
  return RegisteredRun{RunRegistration(runs, std::move(key)), handle};
}

Status open_steering(const RunRegistration& run) {
  auto tables = run.runs().tables_.lock();
  if (!tables) return busy();
  (*tables)->steering.insert_or_assign(run.key(), std::vector<std::string>{});
  return {};
}

Result<std::vector<std::string>> take_steering(const RunRegistration& run, bool close_if_empty) {
  auto tables = run.runs().tables_.lock();
  if (!tables) return busy();
  auto& steering = (*tables)->steering;
  std::vector<std::string> taken;
  auto found = steering.find(run.key());
  // std::exchange leaves an empty vector in place, so the list stays open for later steers unless
  // it is closed just below.
  if (found != steering.end()) taken = std::exchange(found->second, {});
  // Closes only on an empty take, so no queued text is dropped; steers after the erase get
  // kSteerNotOpen.
  if (close_if_empty && taken.empty() && found != steering.end()) steering.erase(found);
  return taken;
}

Result<OneShotReceiver<ReviewAnswer>> register_review(const RunRegistration& run, std::string review_id) {
  auto tables = run.runs().tables_.lock();
  if (!tables) return busy();
  auto active = (*tables)->active.find(run.key());
  // A review already pending for this key refuses a second one; the first stays until it is
  // answered or the run unregisters.
  if (active == (*tables)->active.end() || active->second.stop_requested() || (*tables)->reviews.contains(run.key())) {
    return fail(std::string(run_text::kStopped));
  }
  // The sender stays in the table for answer_review; the receiver goes to the turn to wait on.
  auto [sender, receiver] = make_one_shot<ReviewAnswer>();
  (*tables)->reviews.emplace(run.key(), Runs::PendingReview{std::move(review_id), std::move(sender)});
  return std::move(receiver);
}

// Erasing the review drops its sender, which is how the waiting receiver learns no answer will
// come. pending_cancels is left alone; on a poisoned lock all rows stay.
void Runs::unregister(const RunKey& key) noexcept {
  auto tables = tables_.lock();
  if (!tables) return;
  (*tables)->active.erase(key);
  (*tables)->steering.erase(key);
  (*tables)->reviews.erase(key);
}

Status Runs::queue_steering(const RunKey& key, const std::function<Result<std::optional<std::string>>()>& write) {
  auto tables = tables_.lock();
  if (!tables) return busy();
  auto active = (*tables)->active.find(key);
  // A cancelled run is refused as ended even though its row is still present.
  if (active == (*tables)->active.end() || active->second.stop_requested()) {
    return fail(std::string(run_text::kSteerRunEnded));
  }
  auto list = (*tables)->steering.find(key);
  // A missing list means steering has not opened yet, or take_steering closed it.
  if (list == (*tables)->steering.end()) return fail(std::string(run_text::kSteerNotOpen));
  // Still under the lock: a concurrent take_steering cannot close the list between the
  // stored row and the queued text.
  auto written = write();
  if (!written) return fail(std::move(written.error()));
  // An empty optional (the message was already stored) succeeds without queueing a duplicate.
  if (*written) list->second.push_back(std::move(**written));
  return {};
}

// An active key only gets its signal set; nothing is remembered for it.
void Runs::cancel(const RunKey& key) {
  auto tables = tables_.lock();
  if (!tables) return;
  if (auto active = (*tables)->active.find(key); active != (*tables)->active.end()) {
    active->second.request_stop();
    return;
  }
  purge_pending_cancels(**tables);
  auto& pending = (*tables)->pending_cancels;
  // With 256 remembered cancels a new one is silently dropped; the purge just before has already
  // freed any expired slots.
  if (pending.size() >= kMaxPendingCancels) return;
  // insert_or_assign restarts the 60 s window when the same key is cancelled again.
  pending.insert_or_assign(key, clock_.monotonic_now());
}

Status Runs::answer_review(const RunKey& key, std::string_view review_id, ReviewAnswer answer) {
  std::optional<OneShotSender<ReviewAnswer>> reply;
  {
    auto tables = tables_.lock();
    if (!tables) return busy();
    auto active = (*tables)->active.find(key);
    auto review = (*tables)->reviews.find(key);
    if (active == (*tables)->active.end() || active->second.stop_requested() || review == (*tables)->reviews.end() ||
        review->second.review_id != review_id) {
      return fail(std::string(run_text::kReviewGone));
    }
    // The sender is moved out and its row erased under the lock, so a second answer with the same
    // id finds no review and gets kReviewGone.
    reply.emplace(std::move(review->second.reply));
    (*tables)->reviews.erase(review);
  }
  // The send happens after the lock is released. False means the receiver was dropped, giving
  // kReviewOver even though the row is already gone.
  if (!reply->send(std::move(answer))) return fail(std::string(run_text::kReviewOver));
  return {};
}

void Runs::cancel_all() {
  auto tables = tables_.lock();
  if (!tables) return;
  // Only requests stop; no row is removed, so each run still unregisters itself.
  for (auto& [key, signal] : (*tables)->active) signal.request_stop();
}

Status check_run_cancelled(const RunSignal& signal) {
  // Stop is looked at first: a run that is both cancelled and past its deadline reports kStopped.
  if (signal.cancel.stop_requested()) return fail(std::string(run_text::kStopped));
  if (signal.clock->monotonic_now() >= signal.deadline) return fail(std::string(run_text::kTimedOut));
  return {};
}

std::chrono::steady_clock::time_point race_deadline(const RunSignal& signal) {
  // Comparing pointers identifies the real clock, whose deadline is already a steady_clock
  // instant.
  if (signal.clock == &system_clock_source()) return signal.deadline;
  const auto left = signal.deadline - signal.clock->monotonic_now();
  // Clamped at zero, so an overdue deadline maps to now and never earlier. Example: a deadline of
  // 820 s on a test clock reading 800 s gives steady now plus 20 s.
  return std::chrono::steady_clock::now() + std::max(left, std::chrono::steady_clock::duration::zero());
}

RaceDeadline run_race_deadline(const RunSignal& signal) { return {race_deadline(signal), signal.deadline_reached}; }

}  // namespace quarvel
