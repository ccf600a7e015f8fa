#pragma once
// The schedule tools of a turn: schedule_create, schedule_list, schedule_view and
// schedule_edit, which act on the turn's own chat only. Creating, pausing, resuming and
// removing are shown to the user first (schedule_review_text gives the card's text and makes
// every check); schedule_run_and_wake then makes the change and wakes the workspace's runner.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kSchedulePromptRule = "请填写 1–2000 字的任务";
inline constexpr std::string_view kScheduleTimeInvalid = "请提供带时区的日期时间";
inline constexpr std::string_view kScheduleTimePassed = "任务时间必须晚于现在。";
inline constexpr std::string_view kScheduleRepeatInvalid = "请选择单次、每天或每周。";
inline constexpr std::string_view kScheduleActionInvalid = "无效操作";
// The review card of a change, and the call's failure when the user declines it.
inline constexpr std::string_view kScheduleReviewTitle = "确认定时任务";
inline constexpr std::string_view kScheduleChangeDeclined = "用户取消了定时任务变更。";

inline constexpr std::size_t kMaxSchedulePromptChars = 2000;
inline constexpr std::int64_t kDailyIntervalMs = 86'400'000;
inline constexpr std::int64_t kWeeklyIntervalMs = 604'800'000;

// Which of the four a call is; the tool table's schedule family names them.
enum class ScheduleTool { create, list, view, edit };

// "once" 0, "daily" 86,400,000, "weekly" 604,800,000 (ms); anything else kScheduleRepeatInvalid.
Result<std::int64_t> parse_repeat(const Json& value);

// What a schedule tool acts on: the turn's workspace and chat, and now by `clock`.
struct ScheduleToolTarget {
  AccountConnection& connection;
  const Clock& clock;
  std::string_view workspace_id;
  std::string_view chat_id;
};

// The card's text of a create (any other tool counts as an edit), after every check of that
// tool's arguments: for a create the prompt, the time (strictly later than now)
// and the repeat word; for an edit the schedule (read from the chat) and the action.
Result<std::string> schedule_review_text(const ScheduleToolTarget& target, ScheduleTool tool,
                                         const Json& arguments);

// Runs the tool. A create or an edit checks its arguments again first, so a time that passed
// while the card waited is refused now. Blocking (one statement at a time under the
// connection's lock).
Result<Json> run_schedule_tool(const ScheduleToolTarget& target, ScheduleTool tool, const Json& arguments);

// run_schedule_tool, then ensure_schedule_runner for the accessId and workspace, whose failure
// replaces the result (a change already made stays). Both roads of a schedule call end here:
// a listing or view at once, a change after its card was approved and the session checked.
Result<Json> schedule_run_and_wake(const std::shared_ptr<AuthState>& auth, std::string_view access_id,
                                   const ScheduleToolTarget& target, ScheduleTool tool, const Json& arguments);

}  // namespace quarvel
