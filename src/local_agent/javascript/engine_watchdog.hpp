#pragma once
// Ends a child whose engine work outlives its deadline. The engine's interrupt handler
// stops script code at the deadline, but native work (a regular expression that
// backtracks, a built-in walking a huge array-like) never consults it. The watchdog
// waits on a thread of its own; once armed work is still running kGrace after its
// deadline, it has the child's last line written and ends the process.
//
// Threads: arm and disarm come from the engine's thread; the expiry runs on the
// watchdog's, holding its lock until the process has ended, so the two sides never
// both write: a disarm that comes too late blocks until the end.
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

  // The interrupt handler ends script code at the deadline itself; the watchdog only
  // steps in when the engine has not come back shortly after.
  static constexpr std::chrono::milliseconds kGrace{20};

  EngineWatchdog();
  ~EngineWatchdog();
  EngineWatchdog(const EngineWatchdog&) = delete;
  EngineWatchdog& operator=(const EngineWatchdog&) = delete;

  // Engine work begins that must end by `deadline`; otherwise `expire` runs and the
  // process ends with its exit code. What `expire` refers to must live until disarm().
  void arm(Instant deadline, Expiry expire);
  // The engine work has ended. Blocks for good when the expiry has begun.
  void disarm();

 private:
  void watch(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<Instant> deadline_;  // guarded by mutex_; set while armed
  Expiry expire_;                    // guarded by mutex_
  std::uint64_t generation_ = 0;     // guarded by mutex_; counts arms and disarms
  std::jthread thread_;              // last, so it starts once the rest exists
};

}  // namespace quarvel
