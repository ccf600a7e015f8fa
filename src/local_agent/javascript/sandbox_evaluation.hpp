#pragma once
#include <string_view>

#include "common/json.hpp"

namespace quarvel {

inline constexpr std::size_t kSandboxMaxResultBytes = 12'288;
inline constexpr std::size_t kSandboxMaxMessageChars = 240;

// Evaluates the bytes read from the parent in a fresh limited engine and returns
// the result object: {"value": V} or {"error": text}.
Json evaluate_sandbox_input(std::string_view input);

}  // namespace quarvel
