#pragma once
// Bounded waiting for tests of concurrent code: nothing may hang, and no test asserts on
// speed. A limit of a few seconds only proves that something happened at all.
#include <chrono>
#include <thread>

namespace quarvel::test {

inline constexpr std::chrono::seconds kWaitLimit{5};

// Polls `condition` until it holds (true) or `limit` passes (false).
template <class Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration limit = kWaitLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The steady-clock instant `limit` from now (default: the tests' wait limit).
inline std::chrono::steady_clock::time_point in(std::chrono::steady_clock::duration limit = kWaitLimit) {
  return std::chrono::steady_clock::now() + limit;
}

}  // namespace quarvel::test
