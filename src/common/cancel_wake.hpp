#pragma once
// Waiting on a descriptor that a stop request from another thread can cut short:
// the stop callback signals an eventfd that every poll() also watches.
#include <chrono>
#include <optional>
#include <stop_token>

#include "common/owned_fd.hpp"

namespace quarvel {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

enum class WaitOutcome { ready, timed_out, cancelled, failed };

// One per blocking operation (not shared between threads): the eventfd is made at
// the first wait, and later waits of the same operation reuse it.
class CancelWake {
 public:
  explicit CancelWake(std::stop_token stop);
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

  bool cancelled() const { return stop_.stop_requested(); }

  // Waits until `fd` reports `events` (POLLIN or POLLOUT; hang-up and errors count
  // as ready, so the caller's read or write sees them), the deadline passes or a
  // stop is requested. A stop wins over readiness. On `failed`, errno is set.
  WaitOutcome wait(int fd, short events, Deadline deadline);

 private:
  struct Signal {
    int fd;
    void operator()() const noexcept;
  };

  void arm();

  std::stop_token stop_;
  bool armed_ = false;
  OwnedFd event_;  // declared before the callback, which writes to it
  std::optional<std::stop_callback<Signal>> callback_;
};

}  // namespace quarvel
