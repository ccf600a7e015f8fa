/*
 * Builds the JSON Schema fragments and the four goal tool specs offered to the model. Each spec is
 * a name, a description text, an object of property schemas and a list of required property names.
 * The helpers return fresh Json values, so the same title, date or minutes rule is shared by
 * several tools.
 */
#include "local_agent_goals/goal_definitions.hpp"

namespace quarvel {
namespace {

// Titles must have 1 to 160 characters. The same schema is used for the goal title, each milestone
// title and an updated title.
Json title_schema() { return Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 160}}; }
Json description_schema() { return Json{{"type", "string"}, {"maxLength", 4000}}; }
// The expected format is only stated in the description. No pattern here enforces YYYY-MM-DD.
Json date_schema() { return Json{{"type", "string"}, {"description", "YYYY-MM-DD"}}; }
Json plan_id_schema() { return Json{{"type", "string"}, {"description", "服务返回的 planId"}}; }
// The upper bound 10080 is 7 × 24 × 60, the minutes of a whole week.
Json weekly_minutes_schema() { return Json{{"type", "integer"}, {"minimum", 30}, {"maximum", 10080}}; }
// A type array of the given type and "null" lets update_goal send null to clear a field.
Json nullable(const char* type) { return Json::array({type, "null"}); }
Json clearable_date_schema() {
  return Json{{"type", nullable("string")}, {"description", "YYYY-MM-DD，传 null 清除日期"}};
}

}  // namespace

std::vector<GoalToolSpec> goal_tool_specs() {
  std::vector<GoalToolSpec> specs;
  // list_goals has no required properties, and its status filter accepts all four statuses.
  specs.push_back({"list_goals",
                   "分页查询当前学习者在当前空间中的学习目标。",
                   Json{{"cursor", {{"type", "string"}, {"description", "上一页返回的 nextCursor"}}},
                        {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 30}}},
                        {"status", {{"type", "string"}, {"enum", {"ACTIVE", "PAUSED", "COMPLETED", "CANCELLED"}}}}},
                   {}});
  specs.push_back({"get_goal",
                   "根据 planId 查询目标、当前版本及有序里程碑。后续页使用返回的 nextMilestoneOffset。",
                   Json{{"planId", plan_id_schema()},
                        {"milestoneOffset", {{"type", "integer"}, {"minimum", 0}, {"maximum", 2147483647}}}},
                   {"planId"}});
  // Only a milestone's title is required. "additionalProperties": false refuses any key besides
  // title, description and targetDate.
  const Json milestone = {{"type", "object"},
                          {"properties",
                           {{"title", title_schema()}, {"description", description_schema()}, {"targetDate", date_schema()}}},
                          {"required", {"title"}},
                          {"additionalProperties", false}};
  // milestones is required but has no minItems, so an empty array passes; at most 30 are allowed.
  // Its completion field is completionDate, whereas update_goal uses projectedCompletionDate.
  specs.push_back({"create_goal",
                   "仅在用户要求保存或创建学习目标时调用。一次提交目标和有序里程碑。只填写学习计划的业务字段。",
                   Json{{"title", title_schema()},
                        {"summary", {{"type", "string"}, {"maxLength", 240}}},
                        {"description", description_schema()},
                        {"weeklyMinutes", weekly_minutes_schema()},
                        {"startDate", date_schema()},
                        {"completionDate", date_schema()},
                        {"milestones", {{"type", "array"}, {"maxItems", 30}, {"items", milestone}}}},
                   {"title", "weeklyMinutes", "milestones"}});
  // Only planId and expectedVersion are required; every other field is optional. Unlike the
  // list_goals filter, the status enum here leaves out COMPLETED.
  specs.push_back({"update_goal",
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
                   {"planId", "expectedVersion"}});
  // The specs come back in a fixed order: list_goals, get_goal, create_goal, update_goal.
  return specs;
}

}  // namespace quarvel
