#pragma once
// A wake-up for one waiting thread, and that thread's wait for a wall-clock instant or for a
// monotonic one.
//
// wake() ends the current wait at once; when nobody waits it stays pending and ends the next
// wait as soon as it starts (at most one is kept: two wakes before a wait end one wait). Any
// thread may wake; one thread at a time waits. Shared by reference counting between the
// waiter and those who wake it.
#include <chrono>
#include <memory>

#include "common/clock.hpp"

namespace quarvel {

class WakeSignal {
 public:
  enum class WaitEnd { woken, due };

  void wake();

  // Waits until a wake-up (taking it) or until `clock`'s wall time reaches `due`; a pending
  // wake-up wins over a due time that has passed too. The wait follows the wall clock: set
  // forward it ends the wait, set back it lengthens it.
  WaitEnd wait_until(const Clock& clock, std::chrono::system_clock::time_point due);
  // The same until `clock`'s monotonic time reaches `due`: for pauses, which a change of the
  // wall clock must neither end nor lengthen.
  WaitEnd wait_until(const Clock& clock, std::chrono::steady_clock::time_point due);

 private:
  template <typename TimePoint>
  WaitEnd wait_until_reached(const Clock& clock, TimePoint due);

  std::shared_ptr<ClockWait> wait_ = std::make_shared<ClockWait>();
  bool pending_ = false;  // guarded by wait_->mutex
};

}  // namespace quarvel
