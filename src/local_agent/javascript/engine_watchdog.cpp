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
  {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
    expire_ = std::move(expire);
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

void EngineWatchdog::watch(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const std::uint64_t seen = generation_;
    const auto moved = [&] { return generation_ != seen; };
    if (!deadline_) {
      changed_.wait(lock, stop, moved);
      continue;
    }
    const Instant until = *deadline_ + kGrace;
    if (std::chrono::steady_clock::now() < until) {
      changed_.wait_until(lock, stop, until, moved);
      continue;
    }
    // Still armed past the deadline: the engine is stuck where the interrupt handler
    // cannot reach. The lock stays held, so the engine's side writes nothing more.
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
