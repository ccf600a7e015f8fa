#pragma once
// The compaction's rows: whether a chat's history still fits beside what every request of a
// turn carries, and if not, which turns a new hand-over summary covers and the excerpt of
// them sent to the model; then the claim and the store of the chat's summary row
// (local_agent_context_summary), whose rules local_agent/compaction/context_compaction.hpp
// describes.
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

// Claims the chat's summary row for the attempt: only a row that still starts from
// `through_id` and holds no other attempt takes it (a missing row is created claimed).
// Whether it was claimed. One statement under the connection's lock.
Result<bool> claim_context_summary(AccountConnection& connection, std::string_view workspace_id,
                                   std::string_view chat_id, std::string_view attempt_id, std::string_view through_id);

// Stores the attempt's summary with the newest turn it covers, and clears the claim: only
// while the row still names this attempt and starts from `old_through_id`. Whether it was
// stored. One statement under the connection's lock.
Result<bool> store_context_summary(AccountConnection& connection, std::string_view workspace_id,
                                   std::string_view chat_id, std::string_view attempt_id,
                                   std::string_view old_through_id, std::string_view new_through_id,
                                   std::string_view summary);

}  // namespace quarvel
