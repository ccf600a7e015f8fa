#pragma once
// Folding a long chat into a hand-over summary before a turn is sent to the model.
//
// Once per turn, before the model context is built, compact_context asks plan_compaction
// whether the chat's history still fits; when it does not, it claims the chat's summary row,
// asks the model for a hand-over text (one model call, never repeated) and stores it with the
// newest turn it covers. The next model context starts with that summary. A model call that
// fails for any reason but a stop or a sign-in problem still stores a summary, made locally.
//
// The summary row goes absent -> claimed (attempt_id set) -> stored (attempt_id ''). A claim
// left behind by an attempt that ended early is finished by the next compaction of the chat
// with the local text and no model call. Only the attempt named in the row, and only while
// the through turn is still the one it planned from, can store: anything else is
// kSummaryChanged. The claim and the store are single statements under the connection's
// lock; no lock is held across the model call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent_store/compaction_plan.hpp"
#include "local_agent_store/turn_settings.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kSummaryChanged = "会话摘要已变化";
inline constexpr std::string_view kSummaryIncomplete = "摘要未完成";

// A summary from the model is cut to this.
inline constexpr std::size_t kSummaryBytes = 24'000;
inline constexpr std::uint64_t kHandoverMaxTokens = 1'600;

// A fallback summary keeps this much of the previous one and shares the rest among the turns.
inline constexpr std::size_t kFallbackPreviousBytes = 4'000;
inline constexpr std::size_t kFallbackTurnBytes = 12'000;

// The hand-over text made without the model: the previous summary (cut to 4,000 bytes),
// then per history item "\n问：" user "\n答：" assistant, each cut to an equal share of
// 12,000 bytes (a missing or non-text member counts as empty).
std::string fallback_handover_text(const CompactionPlan& plan);

// The hand-over request in the harness's form; the gateway applies the chat's settings.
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
