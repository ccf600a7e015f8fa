// Learning goals on the account service: listed and read freely, created and updated after
// the user's consent (review_goal_write). Their requests and replies are local_agent_goals'.
#include <array>

#include "local_agent/run/runs.hpp"
#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_executor.hpp"
#include "local_agent/tools/tool_families.hpp"
#include "local_agent_goals/explicit_goal_request.hpp"
#include "local_agent_goals/goal_request.hpp"
#include "local_agent_goals/goal_service_calls.hpp"

namespace quarvel {
namespace {

// The one family value that all four goal entries in kTools share, so the grouping is set in a
// single place.
constexpr ToolFamily kFamily = ToolFamily::kGoals;

// Reused by create_goal, by each milestone and by update_goal, so a title is non-empty and at most
// 160 characters wherever it appears.
Json title_schema() { return Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 160}}; }
// Has no minimum, so empty text passes. update_goal spells out its own nullable copy with the same
// 4000 limit rather than using this.
Json description_schema() { return Json{{"type", "string"}, {"maxLength", 4000}}; }
// Enforces only that the value is a string. The YYYY-MM-DD form is given to the model as a
// description, not as a schema rule.
Json date_schema() { return Json{{"type", "string"}, {"description", "YYYY-MM-DD"}}; }
Json plan_id_schema() { return Json{{"type", "string"}, {"description", "服务返回的 planId"}}; }
// Allows 30 up to 10080 minutes, where 10080 is seven days of 24 × 60 minutes.
Json weekly_minutes_schema() { return Json{{"type", "integer"}, {"minimum", 30}, {"maximum", 10080}}; }
// Gives a type array such as ["string", "null"], so a field may also be sent as null.
Json nullable(const char* type) { return Json::array({type, "null"}); }
// Used only by update_goal, where an explicit null asks to clear the date instead of leaving it
// unchanged.
Json clearable_date_schema() {
  return Json{{"type", nullable("string")}, {"description", "YYYY-MM-DD，传 null 清除日期"}};
}

// Has no required arguments, so an empty object asks for the first page. The status filter
// includes COMPLETED, which update_goal cannot set.
Json list_goals_definition(const ToolOffer&) {
  return build_tool_definition(
      "list_goals", "分页查询当前学习者在当前空间中的学习目标。",
      Json{{"cursor", {{"type", "string"}, {"description", "上一页返回的 nextCursor"}}},
           {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 30}}},
           {"status", {{"type", "string"}, {"enum", {"ACTIVE", "PAUSED", "COMPLETED", "CANCELLED"}}}}},
      {});
}

// Only planId is required. milestoneOffset runs from 0 to 2147483647, the largest signed 32-bit
// integer.
Json get_goal_definition(const ToolOffer&) {
  return build_tool_definition(
      "get_goal", "根据 planId 查询目标、当前版本及有序里程碑。后续页使用返回的 nextMilestoneOffset。",
      Json{{"planId", plan_id_schema()},
           {"milestoneOffset", {{"type", "integer"}, {"minimum", 0}, {"maximum", 2147483647}}}},
      {"planId"});
}

Json create_goal_definition(const ToolOffer&) {
  // Only a milestone's title is required, and additionalProperties false makes the schema reject
  // any other member.
  const Json milestone = {
      {"type", "object"},
      {"properties", {{"title", title_schema()}, {"description", description_schema()}, {"targetDate", date_schema()}}},
      {"required", {"title"}},
      {"additionalProperties", false}};
  // Requires title, weeklyMinutes and milestones. The array has no minItems, so an empty list is
  // valid, and it holds at most 30 milestones.
  return build_tool_definition(
      "create_goal", "仅在用户要求保存或创建学习目标时调用。一次提交目标和有序里程碑。只填写学习计划的业务字段。",
      Json{{"title", title_schema()},
           {"summary", {{"type", "string"}, {"maxLength", 240}}},
           {"description", description_schema()},
           {"weeklyMinutes", weekly_minutes_schema()},
           {"startDate", date_schema()},
           {"completionDate", date_schema()},
           {"milestones", {{"type", "array"}, {"maxItems", 30}, {"items", milestone}}}},
      {"title", "weeklyMinutes", "milestones"});
}

// Requires only planId and expectedVersion (at least 1). summary, description and both dates
// accept null, but title and weeklyMinutes do not, and status cannot be set to COMPLETED.
Json update_goal_definition(const ToolOffer&) {
  return build_tool_definition(
      "update_goal",
      "仅在用户要求修改现有目标时调用。使用已查询的 currentVersion 作为 expectedVersion，仅提交需要修改的字段。",
      Json{{"planId", plan_id_schema()},
           {"expectedVersion", {{"type", "integer"}, {"minimum", 1}}},
           {"title", title_schema()},
           {"summary", {{"type", nullable("string")}, {"maxLength", 240}}},
           {"description", {{"type", nullable("string")}, {"maxLength", 4000}}},
           {"weeklyMinutes", weekly_minutes_schema()},
           {"startDate", clearable_date_schema()},
           {"projectedCompletionDate", clearable_date_schema()},
           {"status", {{"type", "string"}, {"enum", {"ACTIVE", "PAUSED", "CANCELLED"}}}}},
      {"planId", "expectedVersion"});
}

// Gives create_goal its card with a fixed heading over the details. update_goal's entry uses
// goal_update_card instead.
Result<ReviewCard> create_card(const Json& details) { return goal_write_card("创建学习目标", details); }

// A write passes its consent first: a decline earlier in the turn refuses it whatever its
// arguments, and its card comes before them. The arguments are checked by the service call,
// before anything is sent.
template <GoalTool kTool>
Result<Json> run_goal(const ToolExecution& call) {
  // Applies to all four tools and runs before consent or any session work, so a call without
  // sign-in never shows a card.
  if (call.auth == nullptr) return answer_not_in_this_build(call);
  // Decided at compile time: list and get skip consent entirely, while create and update must pass
  // it.
  if constexpr (kTool == GoalTool::create || kTool == GoalTool::update) {
    // Records whether the user's message explicitly asked for this write. That fact goes to
    // review_goal_write with the turn's local material, memory and review callback.
    const bool ordered = is_explicit_goal_request(call.message, kTool);
    // A refused or failed consent returns its error unchanged, and nothing reaches the service.
    if (Status consent = review_goal_write(call.name, call.arguments, ordered, call.local_material, call.memory,
                                           call.review);
        !consent) {
      return fail(std::move(consent.error()));
    }
  }
  // Checked only after consent, so a session that lapsed while the card was open still stops the
  // call.
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  // The cancel check captures call.run by reference, so GoalToolCall must not outlive call. The
  // ids are copied into owned strings.
  return run_goal_tool(GoalToolCall{[&run = call.run] { return check_run_cancelled(run); },
                                    call.auth,
                                    std::string(call.access_id),
                                    std::string(call.workspace_id),
                                    kTool,
                                    std::string(call.operation_id),
                                    call.arguments});
}

// Only create and update carry a review card and state_changing. list_goals has no history entry,
// while the other three record goal_history_entry.
constexpr std::array kTools = {
    ToolEntry{.name = "list_goals",
              .family = kFamily,
              .built = true,
              .definition = list_goals_definition,
              .summary = whole_value,
              .note = note_goal_use,
              .run = run_goal<GoalTool::list>},
    ToolEntry{.name = "get_goal",
              .family = kFamily,
              .built = true,
              .definition = get_goal_definition,
              .summary = whole_value,
              .note = note_goal_use,
              .history_entry = goal_history_entry,
              .run = run_goal<GoalTool::get>},
    ToolEntry{.name = "create_goal",
              .family = kFamily,
              .built = true,
              .definition = create_goal_definition,
              .review_card = create_card,
              .summary = whole_value,
              .note = note_goal_use,
              .history_entry = goal_history_entry,
              .state_changing = true,
              .run = run_goal<GoalTool::create>},
    ToolEntry{.name = "update_goal",
              .family = kFamily,
              .built = true,
              .definition = update_goal_definition,
              .review_card = goal_update_card,
              .summary = whole_value,
              .note = note_goal_use,
              .history_entry = goal_history_entry,
              .state_changing = true,
              .run = run_goal<GoalTool::update>},
};

}  // namespace

// Returns a span over the static array, valid for the program's whole lifetime.
std::span<const ToolEntry> goal_tools() { return kTools; }

}  // namespace quarvel
