#include "local_agent/javascript/engine_watchdog.hpp"

#include <cstdlib>
#include <exception>

namespace quarvel {

EngineWatchdog::EngineWatchdog() : thread_([this](std::stop_token stop) { watch(std::move(stop)); }) {}

EngineWatchdog::~EngineWatchdog() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void EngineWatchdog::arm(Instant deadline, Expiry expire) {
  clockid_t clock{};
  const bool has_clock = pthread_getcpuclockid(pthread_self(), &clock) == 0;
  {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
    expire_ = std::move(expire);
    engine_clock_ = has_clock ? std::optional<clockid_t>(clock) : std::nullopt;
    ++generation_;
  }
  changed_.notify_all();
}

void EngineWatchdog::disarm() {
  {
    std::lock_guard lock(mutex_);
    deadline_.reset();
    expire_ = nullptr;
    ++generation_;
  }
  changed_.notify_all();
}

std::chrono::nanoseconds EngineWatchdog::engine_time() const {
  timespec used{};
  // Without the thread's clock, wall time stands in.
  if (!engine_clock_ || clock_gettime(*engine_clock_, &used) != 0) {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

void EngineWatchdog::watch(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  std::uint64_t measured_generation = 0;
  std::chrono::nanoseconds at_deadline{};  // the engine's time when the deadline was seen passed
  while (!stop.stop_requested()) {
    const std::uint64_t seen = generation_;
    const auto moved = [&] { return generation_ != seen; };
    if (!deadline_) {
      changed_.wait(lock, stop, moved);
      continue;
    }
    if (std::chrono::steady_clock::now() < *deadline_) {
      changed_.wait_until(lock, stop, *deadline_, moved);
      continue;
    }
    if (measured_generation != seen) {
      measured_generation = seen;
      at_deadline = engine_time();
    }
    const auto used = engine_time() - at_deadline;
    if (used < kGrace) {
      changed_.wait_for(lock, stop, kGrace - used, moved);
      continue;
    }
    // Still armed after running on past the deadline: the engine is stuck where the
    // interrupt handler cannot reach. The lock stays held, so the engine's side writes
    // nothing more.
    int code = 0;
    try {
      code = expire_ ? expire_() : 0;
    } catch (const std::exception&) {
      // The process ends either way.
    }
    std::_Exit(code);
  }
}

}  // namespace quarvel
