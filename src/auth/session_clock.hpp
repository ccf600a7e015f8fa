#pragma once
// The monotonic clock the session ages are measured with; tests pass their own.
#include <chrono>

namespace quarvel {

class SessionClock {
 public:
  virtual ~SessionClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

const SessionClock& steady_session_clock();

}  // namespace quarvel
