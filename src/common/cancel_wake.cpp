/*
 * Blocks in poll() on one descriptor until it is ready, a deadline passes or a stop is requested.
 * The first wait registers a stop_callback that writes to an eventfd polled alongside, so a stop
 * wakes poll at once; without an eventfd, poll runs in 50 ms slices and the stop is checked
 * between them.
 */
#include "common/cancel_wake.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace quarvel {
namespace {

// Without an eventfd (descriptor limit reached) a stop is noticed by polling in slices.
constexpr auto kFallbackSlice = std::chrono::milliseconds(50);

// Example: 120.3 ms left gives 50 when sliced and 121 otherwise; a passed deadline gives 0, and no
// deadline gives -1 (wait forever) unless sliced.
int poll_timeout_ms(Deadline deadline, bool sliced) {
  auto limit = sliced ? kFallbackSlice : std::chrono::milliseconds(INT32_MAX);
  if (deadline == kNoDeadline) return sliced ? static_cast<int>(limit.count()) : -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), limit).count());
}

}  // namespace

void CancelWake::Signal::operator()() const noexcept {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

CancelWake::CancelWake(std::stop_token stop) : stop_(std::move(stop)) {}

void CancelWake::arm() {
  if (armed_ || !stop_.stop_possible()) return;
  armed_ = true;
  event_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // If eventfd failed, no callback is made and wait uses slices; a stop already requested runs
  // Signal at once during emplace.
  if (event_) callback_.emplace(stop_, Signal{event_.get()});
}

WaitOutcome CancelWake::wait(int fd, short events, Deadline deadline) {
  arm();
  const bool sliced = stop_.stop_possible() && !event_;
  for (;;) {
    if (cancelled()) return WaitOutcome::cancelled;
    if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline) return WaitOutcome::timed_out;
    pollfd fds[2] = {{fd, events, 0}, {event_.get(), POLLIN, 0}};
    int count = ::poll(fds, event_ ? 2 : 1, poll_timeout_ms(deadline, sliced));
    if (count < 0) {
      if (errno == EINTR) continue;
      return WaitOutcome::failed;
    }
    // Checked again after poll so a stop wins even over readiness; a timeout or eventfd-only wake
    // falls through and loops back to the deadline check.
    if (cancelled()) return WaitOutcome::cancelled;
    if (fds[0].revents & POLLNVAL) {
      errno = EBADF;
      return WaitOutcome::failed;
    }
    if (fds[0].revents != 0) return WaitOutcome::ready;
  }
}

}  // namespace quarvel
