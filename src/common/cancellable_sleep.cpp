/*
 * Sleeps on a local condition variable whose stop-aware wait_until returns on a stop request or at
 * the deadline.
 */
#include "common/cancellable_sleep.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace quarvel {

bool sleep_until(std::chrono::steady_clock::time_point until, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;  // only a stop request (through its stop_callback) wakes it
  std::unique_lock lock(mutex);
  // The predicate is always false, so the loop only ends once stop is requested or the time has
  // come; early returns just wait again.
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
    woken.wait_until(lock, stop, until, [] { return false; });
  }
  return !stop.stop_requested();
}

bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token stop) {
  return sleep_until(std::chrono::steady_clock::now() + duration, std::move(stop));
}

}  // namespace quarvel
