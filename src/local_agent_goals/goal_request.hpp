#pragma once
// The argument stage of a goal tool call: every check a call can fail on before anything is
// sent, and the request it becomes. Pure: no I/O, no state; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_members.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kGoalArgumentsNotObject = "学习目标参数应为对象";
inline constexpr std::string_view kGoalArgumentUnknownKey = "学习目标参数包含不支持的字段";
inline constexpr std::string_view kGoalIdInvalid = "工作空间或目标编号无效";
inline constexpr std::string_view kGoalPlanIdMissing = "缺少 planId";
inline constexpr std::string_view kGoalPlanIdReserved = "目标编号无效";
inline constexpr std::string_view kGoalCursorInvalid = "分页游标无效";
inline constexpr std::string_view kGoalListStatusInvalid = "目标状态无效";
inline constexpr std::string_view kGoalTitleMissing = "缺少目标名称";
inline constexpr std::string_view kGoalMilestonesMissing = "请提供有序里程碑列表";
inline constexpr std::string_view kGoalTooManyMilestones = "最多可创建 30 个初始里程碑";
inline constexpr std::string_view kGoalMilestoneTitleMissing = "缺少里程碑名称";
inline constexpr std::string_view kGoalNothingToChange = "请选择要修改的目标字段";
inline constexpr std::string_view kGoalUpdateStatusInvalid = "目标仅支持启用、暂停或取消";

inline constexpr std::size_t kMaxInitialMilestones = 30;
inline constexpr std::int64_t kMaxGoalInteger = 2'147'483'647;

enum class GoalMethod { get, post, patch };

// The four goal tools; the tool table's goal family names them.
enum class GoalTool { list, get, create, update };

struct GoalRequest {
  GoalMethod method = GoalMethod::get;
  std::string path;  // "/workspaces/{workspace}/plans" or ".../plans/{planId}"
  std::vector<std::pair<std::string, std::string>> query;  // in sending order
  std::optional<Json> body;
  std::uint64_t milestone_offset = 0;  // not sent: pages the reply's milestones
};

// "GET", "POST" or "PATCH".
std::string_view goal_method_name(GoalMethod method);

// Checks the arguments of one call of `tool` and makes its request; the first failed check's
// text otherwise. A create's body is the arguments unchanged; an update's the arguments
// without "planId".
Result<GoalRequest> build_goal_request(GoalTool tool, const Json& arguments,
                                       std::string_view workspace_id);

// The arguments are an object whose every key is one of `allowed`.
Status check_goal_argument_keys(const Json& arguments, std::initializer_list<std::string_view> allowed);

// title, summary, description (texts within their caps; title not blank), then the dates
// startDate, completionDate, projectedCompletionDate, targetDate. Absent keys are skipped and a
// value that is not an object passes. `nullable`: null summary, description and dates pass.
Status check_goal_text_fields(const Json& object, bool nullable);

// object[field] is a whole number from min to max: "{field} 必须是 {min} 至 {max} 的整数".
// Missing, null, text, negative and fractional values (1.0 included) all fail alike.
Status check_goal_integer(const Json& object, std::string_view field, std::int64_t min, std::int64_t max);

// 1 to 128 bytes of ASCII letters, digits, "-" and "_": kGoalIdInvalid otherwise.
Status check_goal_id(std::string_view id);

}  // namespace quarvel
