#pragma once
#include <cstddef>
#include <string>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kSandboxMaxScriptBytes = 16'384;
// One byte more than a script may have, so an over-long input shows without being
// read to its end.
inline constexpr std::size_t kSandboxMaxInputBytes = kSandboxMaxScriptBytes + 1;

// Reads the descriptor to end of input, but never more than kSandboxMaxInputBytes.
Result<std::string> read_script_input(int fd);

}  // namespace quarvel
