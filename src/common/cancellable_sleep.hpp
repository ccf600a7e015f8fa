#pragma once
// Sleeps that end early when stop is requested (retry pauses, delayed steps).
#include <chrono>
#include <stop_token>

namespace quarvel {

// Sleeps until `until`. Returns false, at once, when stop is requested before or during
// the sleep (stop is looked at first); true when the time came.
[[nodiscard]] bool sleep_until(std::chrono::steady_clock::time_point until, std::stop_token stop);
[[nodiscard]] bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token stop);

}  // namespace quarvel
