/*
 * Holds the process's registry of job handles and blocks until one of several stop tokens is set
 * or a time point passes.
 */
#include "local_agent/delegation/job_registry.hpp"

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

namespace quarvel {

JobRegistry& job_registry() {
  static JobRegistry registry;
  return registry;
}

// Each token's callback sets one local source. A token already set fires while its callback is
// being made, and the wait then returns at once.
void wait_for_any(std::initializer_list<std::stop_token> signals, std::chrono::steady_clock::time_point until) {
  std::stop_source woken;
  using Wake = std::stop_callback<std::function<void()>>;
  std::list<Wake> wakes;  // a stop_callback can neither move nor copy
  for (const std::stop_token& signal : signals) {
    wakes.emplace_back(signal, [&woken] { woken.request_stop(); });
  }
  std::mutex mutex;
  std::condition_variable_any changed;
  std::unique_lock lock(mutex);
  // The predicate is always false, so only the stop request or `until` ends the wait.
  changed.wait_until(lock, woken.get_token(), until, [] { return false; });
}

}  // namespace quarvel
