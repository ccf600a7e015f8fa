#pragma once
// Folding a long chat into a hand-over summary before a turn is sent to the model.
//
// plan_compaction decides, from the chat's stored summary and the sizes of the newest
// completed turns after it, whether the history still fits; when it does not it picks the
// newest turn to summarise (the through turn) and reads a bounded excerpt of the turns up
// to it. compact_context then claims the chat's summary row, asks the model for the
// hand-over text (one model call, never repeated) and stores it with the new through turn;
// the next model context starts with that summary. A model call that fails for any reason
// but a stop or a sign-in problem still stores a summary, made locally.
//
// The summary row goes absent -> claimed (attempt_id set) -> stored (attempt_id ''). A claim
// left behind by an attempt that ended early is finished by the next compaction of the chat
// with the local text and no model call. Only the attempt named in the row, and only while
// the through turn is still the one it planned from, can store: anything else is
// kSummaryChanged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/runs.hpp"
#include "local_agent_store/turn_settings.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kSummaryChanged = "会话摘要已变化";
inline constexpr std::string_view kSummaryIncomplete = "摘要未完成";

// What every model request may carry in all, history included.
inline constexpr std::uint64_t kCompactionBudgetBytes = 196'608;
// At most this many turns stay outside a new summary.
inline constexpr std::uint64_t kMaxKeptTurns = 15;
// Turns read for the size check, and turns after the summary that never start a compaction
// on their count alone (one more when the chat has no summary yet).
inline constexpr std::uint64_t kSizeRows = 32;
inline constexpr std::uint64_t kTurnsBesideSummary = 30;
// The excerpt sent for summarising: at most 64 turns, 24,000 characters shared per text.
inline constexpr std::uint64_t kExcerptTurns = 64;
inline constexpr std::uint64_t kExcerptChars = 24'000;
// A summary from the model is cut to this; the local one keeps 4,000 bytes of the previous
// summary and shares 12,000 among the turn texts.
inline constexpr std::size_t kSummaryBytes = 24'000;
inline constexpr std::size_t kFallbackPreviousBytes = 4'000;
inline constexpr std::size_t kFallbackTurnBytes = 12'000;
inline constexpr std::uint64_t kHandoverMaxTokens = 1'600;

struct CompactionPlan {
  std::string previous;           // the stored summary; '' without one
  std::string old_through_id;     // '' before the first summary
  std::string stored_attempt_id;  // not '' when an earlier attempt never finished
  std::string new_through_id;     // the newest turn to summarise
  Json history = Json::array();   // {"assistant", "user"} objects, oldest first
  std::uint64_t turns = 0;        // completed turns in the summarised range
};

// The plan for the chat, or nullopt when the history fits. Takes the connection's lock for
// its whole run (kPoisonedLock); SQLite's errors pass as their text. Blocking; any thread.
Result<std::optional<CompactionPlan>> plan_compaction(AccountConnection& connection, std::string_view workspace_id,
                                                      std::string_view chat_id, std::uint64_t fixed_bytes);

// The local hand-over text: the previous summary (cut to 4,000 bytes), then per history
// item "\n问：" user "\n答：" assistant, each cut to an equal share of 12,000 bytes.
std::string fallback_handover_text(const CompactionPlan& plan);

// The hand-over request in the harness's form (the gateway applies the chat's settings).
Json handover_request_body(const CompactionPlan& plan);

// What compact_context needs of the turn.
struct CompactionRun {
  std::shared_ptr<AccountStore> store;  // the run's signed-in account store
  std::shared_ptr<AuthState> auth;
  std::string access_id;
  std::string workspace_id;
  std::string chat_id;
  std::string turn_id;    // the send's request id
  TurnSettings settings;  // the chat's; web search is never asked for here
  RunSignal signal;       // the run's cancel signal and deadline
};

// Compacts the chat when its history no longer fits beside `fixed_bytes` (what every model
// request of the turn carries whatever the history). Returns the model calls it made: 1 when
// it asked the model (with the turn's model-call number `call_index`), else 0. Errors: the
// session gate's and the run's texts ("已停止本轮对话", "本轮对话已超时", "AUTH_REQUIRED: ..."),
// database and lock failures, kSummaryChanged. A claim is left in the row when it ends early
// after claiming. Blocks the calling task; must not run on a blocking-pool worker.
Result<std::uint32_t> compact_context(std::uint64_t fixed_bytes, const CompactionRun& run,
                                      std::uint32_t call_index = 0);

}  // namespace quarvel
