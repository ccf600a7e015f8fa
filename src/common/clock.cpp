#include "common/clock.hpp"

namespace quarvel {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::uint64_t unix_ms_from(std::chrono::system_clock::time_point instant) {
  const auto since_epoch = instant.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  // duration_cast truncates toward zero, which for a non-negative span drops the remainder.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::uint64_t now_unix_ms() { return unix_ms_from(std::chrono::system_clock::now()); }

const Clock& system_clock_source() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall)
    : monotonic_(std::chrono::steady_clock::time_point(std::chrono::hours(1))), wall_(wall) {}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  if (step < std::chrono::nanoseconds::zero()) step = std::chrono::nanoseconds::zero();
  std::lock_guard lock(mutex_);
  monotonic_ += step;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

}  // namespace quarvel
