#pragma once
// Wall-clock stamps (now_unix_ms) and an injectable clock, so rules about
// time (300 s session edge, 60 s renewal, 3,600 s frames) are tested without sleeping.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace quarvel {

// Whole milliseconds since 1970-01-01 00:00:00 UTC; 0 for instants before it.
// Remainders below a millisecond are dropped, never rounded up.
std::uint64_t unix_ms_from(std::chrono::system_clock::time_point instant);

// The system's wall clock as unix_ms_from reads it. Keeps no state; any thread.
std::uint64_t now_unix_ms();

// One thread's wait on a clock: whoever ends the wait early (a wake-up, or a test's
// ManualClock when it moves) notifies `changed` while holding `mutex`.
struct ClockWait {
  std::mutex mutex;
  std::condition_variable changed;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // For durations and deadlines: never goes back.
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  // For stored times and expiry stamps: may jump either way.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;

  // With `lock` holding wait->mutex: blocks until wait->changed is notified or this clock's
  // wall time reaches `due`. It may return early, so callers test their condition and the
  // time again in a loop. The system's clock waits for an absolute CLOCK_REALTIME instant:
  // a suspend or a change of the system time moves the wake-up with the wall clock.
  virtual void wait_for_wall(const std::shared_ptr<ClockWait>& wait, std::unique_lock<std::mutex>& lock,
                             std::chrono::system_clock::time_point due) const;
  // The same until this clock's monotonic time reaches `due`: a change of the system time
  // neither shortens nor lengthens it.
  virtual void wait_for_monotonic(const std::shared_ptr<ClockWait>& wait, std::unique_lock<std::mutex>& lock,
                                  std::chrono::steady_clock::time_point due) const;

  // A signal set once this clock's monotonic time is at or past `at`, for waits on the steady
  // clock that must also end then. The system's clock is the steady one, so those waits see
  // its instants themselves: its signal is never set.
  virtual std::stop_token reaching(std::chrono::steady_clock::time_point at) const;
};

// The real clocks; lives for the whole process.
const Clock& system_clock_source();

// now_unix_ms as seen by `clock`.
inline std::uint64_t now_unix_ms(const Clock& clock) { return unix_ms_from(clock.wall_now()); }

// Test double: time stands still until a test moves it. Safe to read and move from any thread.
// Every move wakes the threads waiting in wait_for_wall, which then read the time again, and
// sets the signals of reaching that it reached.
class ManualClock final : public Clock {
 public:
  // 2025-01-01 00:00:00 UTC unless told otherwise; the monotonic clock starts at a fixed instant.
  explicit ManualClock(std::chrono::system_clock::time_point wall =
                           std::chrono::system_clock::time_point(std::chrono::seconds(1'735'689'600)));

  std::chrono::steady_clock::time_point monotonic_now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void wait_for_wall(const std::shared_ptr<ClockWait>& wait, std::unique_lock<std::mutex>& lock,
                     std::chrono::system_clock::time_point due) const override;
  void wait_for_monotonic(const std::shared_ptr<ClockWait>& wait, std::unique_lock<std::mutex>& lock,
                          std::chrono::steady_clock::time_point due) const override;
  std::stop_token reaching(std::chrono::steady_clock::time_point at) const override;

  // How many threads wait on this clock now, so a test knows a wait has begun before it moves
  // the clock. A waiter that a move has woken counts until it has run again.
  std::size_t waiters() const;

  // Moves both clocks forward by `step` (a negative step is treated as zero).
  void advance(std::chrono::nanoseconds step);
  // Sets the wall clock alone, as a user or NTP changing the system time would.
  void set_wall(std::chrono::system_clock::time_point wall);

 private:
  // Blocks until a move or `wait`'s owner notifies, unless `reached` (called under mutex_)
  // says the time has come.
  void wait_unless(const std::shared_ptr<ClockWait>& wait, std::unique_lock<std::mutex>& lock,
                   const std::function<bool()>& reached) const;
  void wake_waiters();

  // Lock order: a waiter's ClockWait::mutex before mutex_; a move never holds mutex_ while it
  // takes a waiter's.
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point monotonic_;    // guarded by mutex_
  std::chrono::system_clock::time_point wall_;         // guarded by mutex_
  mutable std::vector<std::weak_ptr<ClockWait>> waiting_;  // guarded by mutex_
  // One signal per instant asked for (a run's waits share its deadline's), dropped once set.
  mutable std::map<std::chrono::steady_clock::time_point, std::stop_source> reaching_;  // guarded by mutex_
};

}  // namespace quarvel
