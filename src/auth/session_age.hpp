#pragma once
// Session and cache ages are compared in whole seconds.
#include <chrono>

#include "common/clock.hpp"

namespace quarvel {

// Whole seconds from `since` to now; a clock that reads earlier counts as no time passed.
inline std::chrono::seconds whole_seconds_since(const Clock& clock, std::chrono::steady_clock::time_point since) {
  const auto now = clock.monotonic_now();
  if (now <= since) return std::chrono::seconds{0};
  return std::chrono::duration_cast<std::chrono::seconds>(now - since);
}

}  // namespace quarvel
