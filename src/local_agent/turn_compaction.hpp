#pragma once
// Where the turn folds older history into the chat's summary before its context is built,
// so that the history fits beside the turn's fixed part of X bytes. Until the compaction
// step is part of this program it folds nothing and makes no model call.
#include <cstdint>

#include "common/result.hpp"
#include "local_agent/turn_driver.hpp"

namespace quarvel {

// The model calls the folding made (they count against the turn's budget), or its error.
Result<std::uint32_t> compact_turn_history(std::uint64_t fixed_bytes, const TurnInputs& turn);

}  // namespace quarvel
