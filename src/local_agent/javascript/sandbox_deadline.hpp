#pragma once
#include <chrono>

namespace quarvel {

using SteadyInstant = std::chrono::steady_clock::time_point;

// Engine time a sandbox run may use, from the runtime's set-up on.
inline constexpr std::chrono::nanoseconds kSandboxTimeBudget =
    std::chrono::seconds(1) + std::chrono::nanoseconds(200'000'000);

// The sandbox's interrupt test: true at or after the deadline.
bool sandbox_deadline_passed(SteadyInstant deadline);

}  // namespace quarvel
