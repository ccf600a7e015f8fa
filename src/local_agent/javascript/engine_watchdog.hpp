#pragma once
// Ends a child whose engine work outlives its deadline. The engine's interrupt handler
// stops script code at the deadline, but native work (a regular expression that
// backtracks, a built-in walking a huge array-like) never consults it. The watchdog
// waits on a thread of its own; once armed work has gone on running for kGrace of the
// engine thread's own time past its deadline, it has the child's last line written and
// ends the process.
//
// The grace is counted in the engine thread's CPU time, not on the wall clock: script
// code meets the interrupt handler within microseconds of running, so an engine thread
// that a loaded machine keeps waiting is never mistaken for one stuck in native work,
// and the interrupted engine always reports itself.
//
// Threads: arm and disarm come from the engine's thread; the expiry runs on the
// watchdog's, holding its lock until the process has ended, so the two sides never
// both write: a disarm that comes too late blocks until the end.
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace quarvel {

class EngineWatchdog {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // Writes the child's last line; returns the process's exit code.
  using Expiry = std::function<int()>;

  static constexpr std::chrono::milliseconds kGrace{20};

  EngineWatchdog();
  ~EngineWatchdog();
  EngineWatchdog(const EngineWatchdog&) = delete;
  EngineWatchdog& operator=(const EngineWatchdog&) = delete;

  // On the engine's thread: engine work begins that must end by `deadline`; otherwise
  // `expire` runs and the process ends with its exit code. What `expire` refers to must
  // live until disarm().
  void arm(Instant deadline, Expiry expire);
  // The engine work has ended. Blocks for good when the expiry has begun.
  void disarm();

 private:
  void watch(std::stop_token stop);
  // The engine thread's running time since it was armed.
  std::chrono::nanoseconds engine_time() const;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<Instant> deadline_;  // guarded by mutex_; set while armed
  Expiry expire_;                    // guarded by mutex_
  std::optional<clockid_t> engine_clock_;  // guarded by mutex_; the armed thread's CPU clock
  std::uint64_t generation_ = 0;     // guarded by mutex_; counts arms and disarms
  std::jthread thread_;              // last, so it starts once the rest exists
};

}  // namespace quarvel
