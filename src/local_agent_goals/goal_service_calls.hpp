#pragma once
// One goal tool call against the account service: the run and session checks, the request
// of the argument stage (goal_request.hpp), the workspace check, one request with the session
// cookie (and, creating, an idempotency key), the reply's status as a sentence, and the
// service's plan records made compact for the model.
//
// A write whose outcome nobody can confirm (sent, then no definite answer) fails with
// kGoalSaveUnconfirmed, which begins "UNKNOWN: ": the goal may or may not be saved.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_goals/goal_request.hpp"

namespace quarvel {

inline constexpr std::string_view kGoalQueryFailed = "查询学习目标失败，请检查网络";
inline constexpr std::string_view kGoalSaveUnconfirmed = "UNKNOWN: 学习目标保存结果未确认，请在目标页面核对。";
inline constexpr std::string_view kGoalFieldsRefused = "服务端未接受目标信息，请核对字段、日期及状态";
inline constexpr std::string_view kGoalSignInExpired = "AUTH_REQUIRED: 登录已失效";
inline constexpr std::string_view kGoalForbidden = "当前账户没有此工作空间的学习目标权限";
inline constexpr std::string_view kGoalNotFound = "学习目标或工作空间不存在";
inline constexpr std::string_view kGoalVersionChanged = "学习目标的版本或状态已经变化，请重新查询后核对修改内容";
inline constexpr std::string_view kGoalReplyNotSuccess = "学习目标服务未确认操作成功";
inline constexpr std::string_view kGoalListMalformed = "目标列表响应格式异常";
inline constexpr std::string_view kGoalRecordWithoutId = "目标响应缺少编号";
inline constexpr std::string_view kGoalRecordWithoutTitle = "目标响应缺少名称";
inline constexpr std::string_view kGoalOperationIdMissing = "缺少创建操作编号";
inline constexpr std::string_view kGoalOperationIdInvalid = "创建操作编号无效";

inline constexpr std::size_t kMaxGoalReplyBytes = 33'554'432;  // 32 MiB
inline constexpr std::size_t kGoalMilestonePage = 30;

struct GoalToolCall {
  // The run's own check (stopped, past its deadline): its text ends the call unsent.
  std::function<Status()> check_run;
  std::shared_ptr<AuthState> auth;
  std::string access_id;
  std::string workspace_id;
  GoalTool tool = GoalTool::list;
  std::string operation_id;  // the tool call's id; create_goal's idempotency key is made from it
  Json arguments;
};

// Runs one goal tool call. The run and the session
// are checked before anything is sent and the session again after the reply, so a signed-out
// user's read fails with the gate's text and their write with kGoalSaveUnconfirmed.
// Writes go out on a connection of their own: a request is never sent twice. Blocks on the
// network: call it on the blocking pool. Holds no lock across the wait.
Result<Json> run_goal_tool(const GoalToolCall& call);

// "derudav-goal-" and the SHA-256 hex of the compact JSON array [account, workspace,
// operation]: 77 characters, the same for the same three texts.
Result<std::string> goal_idempotency_key(std::string_view account_id, std::string_view workspace_id,
                                         std::string_view operation_id);

// The tool result from the service's JSON reply: {"items","nextCursor","hasMore"} for a list,
// one compact goal otherwise (with its page of milestones for get_goal).
Result<Json> parse_goal_reply(GoalTool tool, const Json& reply, std::uint64_t milestone_offset);

// One plan record made compact: planId, title, currentVersion, status, weeklyMinutes,
// startDate, projectedCompletionDate, summary (240 characters) and milestoneCount; `detail`
// adds description (1,500 characters) and, when the record lists milestones, the page of 30
// from `milestone_offset` and nextMilestoneOffset.
Result<Json> goal_record_json(const Json& record, bool detail, std::uint64_t milestone_offset);

// Up to `count` milestones from `offset` on, each {id, title, status, targetDate, description
// (160 characters)}.
Json milestone_json(const Json& milestones, std::uint64_t offset, std::size_t count);

}  // namespace quarvel
