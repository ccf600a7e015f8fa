#pragma once
// A chat's scheduled prompts, as rows of local_agent_schedules: read, listed, added under the
// 32-a-chat limit, and paused, resumed or removed at the revision the model last saw. The only
// code that changes rows besides these is the runner's step (schedule_runners.hpp).
//
// Each operation takes the connection's lock for its one statement (a poisoned lock:
// kPoisonedLock); database failures give SQLite's own text. Blocking; any thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kScheduleNotFound = "此会话没有该定时任务。";
inline constexpr std::string_view kScheduleChanged = "任务状态已变化，请重新查看。";
inline constexpr std::string_view kScheduleLimitReached = "此会话已有 32 个定时任务。";

enum class ScheduleEdit { pause, resume, remove };

// {"id","intervalMs","nextAtMs","prompt","revision","status"} of the chat's schedule `id`
// (none matches no row): kScheduleNotFound without one.
Result<Json> view_schedule(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                           std::optional<std::string_view> id);

// The chat's schedules as view_schedule writes them, by next run time, then id.
Result<Json> list_schedules(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id);

// Adds an active schedule at revision 1, unless the chat already holds 32 (counted in the same
// statement): false then, and nothing is written.
Result<bool> insert_schedule(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                             std::string_view id, std::string_view prompt, std::int64_t next_at,
                             std::int64_t interval_ms);

// Pauses an active schedule, resumes a paused one (its time unchanged) or removes one in any
// state, only at revision `revision`: false when no row matched (wrong id, stale or missing
// revision, or a state the edit does not apply to).
Result<bool> edit_schedule(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                           std::optional<std::string_view> id, std::optional<std::int64_t> revision, ScheduleEdit edit);

}  // namespace quarvel
