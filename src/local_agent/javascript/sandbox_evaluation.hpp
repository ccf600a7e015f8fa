#pragma once
#include <functional>
#include <string_view>

#include "common/json.hpp"
#include "local_agent/javascript/sandbox_deadline.hpp"

namespace quarvel {

inline constexpr std::size_t kSandboxMaxResultBytes = 12'288;
inline constexpr std::size_t kSandboxMaxMessageChars = 240;

// Told the run's deadline once it is fixed, before any script runs, so that the caller
// can hold the engine to it from outside.
using DeadlineObserver = std::function<void(SteadyInstant deadline)>;

// Evaluates the bytes read from the parent in a fresh limited engine and returns
// the result object: {"value": V} or {"error": text}. The deadline covers the
// evaluation and the conversion of its value: engine work that ends after it, however
// it ended, gives the time-out text.
Json evaluate_sandbox_input(std::string_view input, const DeadlineObserver& on_deadline = {});

}  // namespace quarvel
