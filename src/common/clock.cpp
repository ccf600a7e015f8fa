/*
 * Supplies a real clock and a manually driven ManualClock behind one Clock interface. Waits sleep
 * on a ClockWait's condition variable under the caller's lock: the real clock waits until the
 * instant, while ManualClock records the waiter as a weak pointer and wakes it whenever advance or
 * set_wall moves time. ManualClock::reaching hands out stop tokens that advance stops once the
 * monotonic time reaches them.
 */
#include "common/clock.hpp"

#include <algorithm>

namespace quarvel {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

// Returns at due, on a notify of `changed` or spuriously, so callers recheck their condition.
void Clock::wait_for_wall(const std::shared_ptr<ClockWait>& wait, std::unique_lock<std::mutex>& lock,
                          std::chrono::system_clock::time_point due) const {
  // libstdc++ waits for a system_clock instant with pthread_cond_timedwait on CLOCK_REALTIME.
  wait->changed.wait_until(lock, due);
}

void Clock::wait_for_monotonic(const std::shared_ptr<ClockWait>& wait, std::unique_lock<std::mutex>& lock,
                               std::chrono::steady_clock::time_point due) const {
  // A steady_clock instant: pthread_cond_clockwait on CLOCK_MONOTONIC.
  wait->changed.wait_until(lock, due);
}

// An empty token has no stop state, so it is never stopped.
std::stop_token Clock::reaching(std::chrono::steady_clock::time_point) const { return {}; }

// Example: 1500.9 ms after the epoch gives 1500; instants before the epoch give 0.
std::uint64_t unix_ms_from(std::chrono::system_clock::time_point instant) {
  const auto since_epoch = instant.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  // duration_cast truncates toward zero, which for a non-negative span drops the remainder.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::uint64_t now_unix_ms() { return unix_ms_from(std::chrono::system_clock::now()); }

const Clock& system_clock_source() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall)
    : monotonic_(std::chrono::steady_clock::time_point(std::chrono::hours(1))), wall_(wall) {}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::wait_for_wall(const std::shared_ptr<ClockWait>& wait, std::unique_lock<std::mutex>& lock,
                                std::chrono::system_clock::time_point due) const {
  wait_unless(wait, lock, [&] { return wall_ >= due; });
}

void ManualClock::wait_for_monotonic(const std::shared_ptr<ClockWait>& wait, std::unique_lock<std::mutex>& lock,
                                     std::chrono::steady_clock::time_point due) const {
  wait_unless(wait, lock, [&] { return monotonic_ >= due; });
}

std::size_t ManualClock::waiters() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(waiting_, [](const std::weak_ptr<ClockWait>& entry) { return !entry.expired(); }));
}

// Returns after one wake, which need not mean the time was reached, so callers loop. The lock
// order is the caller's lock, then mutex_, so nothing may take a waiter's mutex while holding
// mutex_.
void ManualClock::wait_unless(const std::shared_ptr<ClockWait>& wait, std::unique_lock<std::mutex>& lock,
                              const std::function<bool()>& reached) const {
  {
    // Reading the time and joining the waiters in one step: a move either came before the
    // reading or finds this waiter to wake.
    std::lock_guard clock_lock(mutex_);
    if (reached()) return;
    waiting_.push_back(wait);
  }
  wait->changed.wait(lock);
  std::lock_guard clock_lock(mutex_);
  // Drops this waiter's entry together with any whose ClockWait has been destroyed.
  std::erase_if(waiting_, [&](const std::weak_ptr<ClockWait>& entry) {
    auto held = entry.lock();
    return !held || held == wait;
  });
}

// Tokens for one instant share a stop_source from the map; an instant already passed gets a token
// that is stopped from the start.
std::stop_token ManualClock::reaching(std::chrono::steady_clock::time_point at) const {
  std::lock_guard lock(mutex_);
  if (monotonic_ >= at) {
    std::stop_source reached;
    reached.request_stop();
    return reached.get_token();
  }
  return reaching_[at].get_token();
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  // Negative steps count as zero, so neither time goes back here.
  if (step < std::chrono::nanoseconds::zero()) step = std::chrono::nanoseconds::zero();
  std::vector<std::stop_source> reached;
  {
    std::lock_guard lock(mutex_);
    monotonic_ += step;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    // upper_bound includes keys equal to the new time: with keys at 5 s and 10 s and time now 10
    // s, both are stopped.
    const auto end = reaching_.upper_bound(monotonic_);
    for (auto it = reaching_.begin(); it != end; ++it) reached.push_back(std::move(it->second));
    reaching_.erase(reaching_.begin(), end);
  }
  // Outside the lock: setting a signal runs its waiters' callbacks, which may read the time.
  for (std::stop_source& signal : reached) signal.request_stop();
  wake_waiters();
}

// Only the wall time moves, in either direction; reaching tokens are untouched, but waiters are
// woken to recheck.
void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }
  wake_waiters();
}

// Collects live waiters under mutex_ and notifies after releasing it, keeping the lock order used
// by wait_unless.
void ManualClock::wake_waiters() {
  std::vector<std::shared_ptr<ClockWait>> waiting;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : waiting_) {
      if (auto held = entry.lock()) waiting.push_back(std::move(held));
    }
  }
  for (const auto& wait : waiting) {
    // Under the waiter's mutex: a waiter between its reading and its wait is not missed.
    std::lock_guard lock(wait->mutex);
    wait->changed.notify_all();
  }
}

}  // namespace quarvel
