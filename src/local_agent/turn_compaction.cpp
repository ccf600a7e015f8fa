/*
 * Folds nothing yet: always reports zero model calls and never fails.
 */
#include "local_agent/turn_compaction.hpp"

namespace quarvel {

Result<std::uint32_t> compact_turn_history(std::uint64_t, const TurnInputs&) { return 0u; }

}  // namespace quarvel
