#pragma once
// Whether a chat's history still fits beside what every request of a turn carries, and if
// not, which turns a new hand-over summary covers and the excerpt of them sent to the model.
//
// The plan reads the chat's summary row, the sizes of at most 32 of the newest completed
// turns after the summary, and at most 64 turns of the range to summarise, their texts
// already shortened by SQLite: a chat of any length costs about the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// What every model request may carry in all, history included.
inline constexpr std::uint64_t kCompactionBudgetBytes = 196'608;
// Size rows read: one more than the turns that may stay beside a chat without a summary.
inline constexpr std::int64_t kSizeRows = 32;
// Turns after the summary that never start a compaction by their count alone (one more
// when the chat has no summary yet).
inline constexpr std::size_t kTurnsBesideSummary = 30;
// At most this many turns stay outside a new summary.
inline constexpr std::size_t kMaxKeptTurns = 15;
// A fallback summary keeps this much of the previous one and shares the rest among the turns.
inline constexpr std::size_t kFallbackPreviousBytes = 4'000;
inline constexpr std::size_t kFallbackTurnBytes = 12'000;

struct CompactionPlan {
  std::string previous;           // the stored summary; '' without one
  std::string old_through_id;     // '' before the first summary
  std::string stored_attempt_id;  // not '' when an earlier attempt never finished
  std::string new_through_id;     // the newest turn to summarise
  Json history = Json::array();   // {"assistant", "user"} objects, oldest first
  std::uint64_t turns = 0;        // completed turns in the summarised range
};

// The plan for the chat, or nullopt when its history fits. Takes the connection's lock for
// its whole run (kPoisonedLock); SQLite's errors pass as their text. Blocking; any thread.
Result<std::optional<CompactionPlan>> plan_compaction(AccountConnection& connection, std::string_view workspace_id,
                                                      std::string_view chat_id, std::uint64_t fixed_bytes);

// The hand-over text made without the model: the previous summary (cut to 4,000 bytes),
// then per history item "\n问：" user "\n答：" assistant, each cut to an equal share of
// 12,000 bytes (a missing or non-text member counts as empty).
std::string fallback_handover_text(const CompactionPlan& plan);

}  // namespace quarvel
