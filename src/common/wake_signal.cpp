/*
 * Lets one thread sleep until a deadline or a wake from another thread; wake() and the wait share
 * pending_ under the mutex held in wait_.
 */
#include "common/wake_signal.hpp"

#include <type_traits>

namespace quarvel {

void WakeSignal::wake() {
  std::lock_guard lock(wait_->mutex);
  // Set under the mutex, so a waiter that has just read pending_ cannot miss it before blocking.
  pending_ = true;
  wait_->changed.notify_all();
}

template <typename TimePoint>
WakeSignal::WaitEnd WakeSignal::wait_until_reached(const Clock& clock, TimePoint due) {
  constexpr bool wall = std::is_same_v<TimePoint, std::chrono::system_clock::time_point>;
  std::unique_lock lock(wait_->mutex);
  // The clock's wait may return early, so each pass checks pending_ first, and a wake wins over a
  // due time that has passed.
  for (;;) {
    if (pending_) {
      pending_ = false;
      return WaitEnd::woken;
    }
    if constexpr (wall) {
      if (clock.wall_now() >= due) return WaitEnd::due;
      clock.wait_for_wall(wait_, lock, due);
    } else {
      if (clock.monotonic_now() >= due) return WaitEnd::due;
      clock.wait_for_monotonic(wait_, lock, due);
    }
  }
}

WakeSignal::WaitEnd WakeSignal::wait_until(const Clock& clock, std::chrono::system_clock::time_point due) {
  return wait_until_reached(clock, due);
}

WakeSignal::WaitEnd WakeSignal::wait_until(const Clock& clock, std::chrono::steady_clock::time_point due) {
  return wait_until_reached(clock, due);
}

}  // namespace quarvel
