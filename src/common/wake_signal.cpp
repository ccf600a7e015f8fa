#include "common/wake_signal.hpp"

namespace quarvel {

void WakeSignal::wake() {
  std::lock_guard lock(wait_->mutex);
  pending_ = true;
  wait_->changed.notify_all();
}

WakeSignal::WaitEnd WakeSignal::wait_until(const Clock& clock, std::chrono::system_clock::time_point due) {
  std::unique_lock lock(wait_->mutex);
  for (;;) {
    if (pending_) {
      pending_ = false;
      return WaitEnd::woken;
    }
    if (clock.wall_now() >= due) return WaitEnd::due;
    clock.wait_for_wall(wait_, lock, due);
  }
}

}  // namespace quarvel
