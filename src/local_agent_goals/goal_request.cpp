/*
 * Turns one goal tool call's JSON arguments into a GoalRequest, or into the text of the first
 * check that fails. build_goal_request checks the workspace id and builds the plans path. For get
 * and update it also appends a checked planId. It then hands the partly built request to one
 * per-tool builder, which rejects unknown keys and checks ranges, texts and dates through the
 * shared check_ functions. The builder fills in the query, body, method or milestone offset, and
 * nothing is kept between calls.
 */
#include "local_agent_goals/goal_request.hpp"

#include <algorithm>

#include "auth/require_workspace_access.hpp"
#include "common/rfc3339.hpp"
#include "common/text.hpp"

namespace quarvel {
namespace {

// A list may filter by any of the four statuses, but an update accepts only three, so update_goal
// can never set COMPLETED.
constexpr std::string_view kListStatuses[] = {"ACTIVE", "PAUSED", "COMPLETED", "CANCELLED"};
constexpr std::string_view kUpdateStatuses[] = {"ACTIVE", "PAUSED", "CANCELLED"};

// True only for a JSON string equal to one of `names`; a number, null or differently cased word is
// never a match.
template <std::size_t N>
bool is_one_of(const Json& value, const std::string_view (&names)[N]) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::ranges::find(names, text) != std::end(names);
}

// Joins a field name to a message tail, e.g. "limit" followed by the range text of
// check_goal_integer.
std::string field_text(std::string_view field, std::string_view rest) { return std::string(field) + std::string(rest); }

// A goal date: a calendar day from 0001-01-01 on.
bool is_goal_date(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // is_full_date checks the YYYY-MM-DD shape; the extra test rejects year 0000, so "0000-05-01"
  // fails while "0001-01-01" passes.
  return is_full_date(text) && !text.starts_with("0000");
}

Result<GoalRequest> list_request(GoalRequest request, const Json& arguments) {
  if (auto keys = check_goal_argument_keys(arguments, {"cursor", "limit", "status"}); !keys) return fail(keys.error());
  // The limit is always sent: 10 when absent, otherwise the checked value from 1 to 30, so
  // {"limit":5} adds limit=5 as the first query pair.
  std::int64_t limit = 10;
  if (const Json* given = find_member(arguments, "limit")) {
    if (auto checked = check_goal_integer(arguments, "limit", 1, 30); !checked) return fail(checked.error());
    limit = given->get<std::int64_t>();
  }
  request.query.emplace_back("limit", std::to_string(limit));
  if (const Json* cursor = find_member(arguments, "cursor")) {
    // A cursor must be a string with the id shape, since query_text puts it into the URL without
    // encoding.
    if (!cursor->is_string()) return fail(std::string(kGoalCursorInvalid));
    if (auto id = check_goal_id(cursor->get_ref<const std::string&>()); !id) return fail(id.error());
    request.query.emplace_back("cursor", cursor->get<std::string>());
  }
  if (const Json* status = find_member(arguments, "status")) {
    if (!is_one_of(*status, kListStatuses)) return fail(std::string(kGoalListStatusInvalid));
    request.query.emplace_back("status", status->get<std::string>());
  }
  return request;
}

Result<GoalRequest> get_request(GoalRequest request, const Json& arguments) {
  if (auto keys = check_goal_argument_keys(arguments, {"planId", "milestoneOffset"}); !keys) return fail(keys.error());
  if (const Json* offset = find_member(arguments, "milestoneOffset")) {
    if (auto checked = check_goal_integer(arguments, "milestoneOffset", 0, kMaxGoalInteger); !checked) {
      return fail(checked.error());
    }
    // The offset is kept on the request, not sent; the reply parser pages milestones with it. The
    // range check above ensures non_negative_integer yields a value here.
    request.milestone_offset = *non_negative_integer(*offset);
  }
  return request;
}

Result<GoalRequest> create_request(GoalRequest request, const Json& arguments) {
  if (auto keys = check_goal_argument_keys(
          arguments, {"title", "summary", "description", "weeklyMinutes", "milestones", "startDate", "completionDate"});
      !keys) {
    return fail(keys.error());
  }
  const Json* title = find_member(arguments, "title");
  // Only presence and type are checked here; blankness and the 160-character cap come from
  // check_goal_text_fields below.
  if (title == nullptr || !title->is_string()) return fail(std::string(kGoalTitleMissing));
  // weeklyMinutes is required on create: a missing value fails this check with the same range text
  // as 20 or 20000 would.
  if (auto minutes = check_goal_integer(arguments, "weeklyMinutes", 30, 10080); !minutes) return fail(minutes.error());
  if (auto texts = check_goal_text_fields(arguments, false); !texts) return fail(texts.error());
  const Json* milestones = find_member(arguments, "milestones");
  if (milestones == nullptr || !milestones->is_array()) return fail(std::string(kGoalMilestonesMissing));
  // At most kMaxInitialMilestones entries; an empty array passes.
  if (milestones->size() > kMaxInitialMilestones) return fail(std::string(kGoalTooManyMilestones));
  for (const Json& milestone : *milestones) {
    // Each milestone has its own allowed keys, a required string title and non-nullable texts and
    // targetDate.
    if (auto keys = check_goal_argument_keys(milestone, {"title", "description", "targetDate"}); !keys) {
      return fail(keys.error());
    }
    const Json* milestone_title = find_member(milestone, "title");
    if (milestone_title == nullptr || !milestone_title->is_string()) {
      return fail(std::string(kGoalMilestoneTitleMissing));
    }
    if (auto texts = check_goal_text_fields(milestone, false); !texts) return fail(texts.error());
  }
  request.method = GoalMethod::post;
  // The create body is the arguments unchanged, already checked in full.
  request.body = arguments;
  return request;
}

Result<GoalRequest> update_request(GoalRequest request, const Json& arguments) {
  if (auto keys = check_goal_argument_keys(arguments, {"planId", "expectedVersion", "title", "summary", "description",
                                                       "weeklyMinutes", "status", "startDate", "projectedCompletionDate"});
      !keys) {
    return fail(keys.error());
  }
  // expectedVersion is required: a missing one fails the range check.
  if (auto version = check_goal_integer(arguments, "expectedVersion", 1, kMaxGoalInteger); !version) {
    return fail(version.error());
  }
  // planId (required by build_goal_request) and expectedVersion are both present by now, so two
  // keys or fewer mean no field to change; {"planId":"p1","expectedVersion":3} fails, while adding
  // "title" passes.
  if (arguments.size() <= 2) return fail(std::string(kGoalNothingToChange));
  // Unlike create, weeklyMinutes is optional here, but it keeps the same 30 to 10080 range when
  // given.
  if (find_member(arguments, "weeklyMinutes") != nullptr) {
    if (auto minutes = check_goal_integer(arguments, "weeklyMinutes", 30, 10080); !minutes) {
      return fail(minutes.error());
    }
  }
  if (const Json* status = find_member(arguments, "status"); status != nullptr && !is_one_of(*status, kUpdateStatuses)) {
    return fail(std::string(kGoalUpdateStatusInvalid));
  }
  // nullable is true, so summary, description and the dates may be cleared with null; a null title
  // still fails as not text.
  if (auto texts = check_goal_text_fields(arguments, true); !texts) return fail(texts.error());
  request.method = GoalMethod::patch;
  Json body = arguments;
  // planId is already in the path, so it is left out of the PATCH body.
  body.erase("planId");
  request.body = std::move(body);
  return request;
}

}  // namespace

std::string_view goal_method_name(GoalMethod method) {
  switch (method) {
    case GoalMethod::get:
      return "GET";
    case GoalMethod::post:
      return "POST";
    case GoalMethod::patch:
      return "PATCH";
  }
  // Reached only for a value outside the three enumerators.
  return "GET";
}

Status check_goal_id(std::string_view id) {
  if (!is_service_workspace_id(id)) return fail(std::string(kGoalIdInvalid));
  return {};
}

Status check_goal_argument_keys(const Json& arguments, std::initializer_list<std::string_view> allowed) {
  // A non-object fails before any key is looked at; an empty object passes.
  if (!arguments.is_object()) return fail(std::string(kGoalArgumentsNotObject));
  for (const auto& [key, value] : arguments.items()) {
    if (std::ranges::find(allowed, key) == allowed.end()) return fail(std::string(kGoalArgumentUnknownKey));
  }
  return {};
}

Status check_goal_integer(const Json& object, std::string_view field, std::int64_t min, std::int64_t max) {
  const Json* value = find_member(object, field);
  // A missing member and anything non_negative_integer rejects give no number, so they fail with
  // the same range text as an out-of-range value; e.g. min 30, max 10080 and value 20 fails.
  const auto number = value != nullptr ? non_negative_integer(*value) : std::nullopt;
  if (!number || *number < static_cast<std::uint64_t>(min) || *number > static_cast<std::uint64_t>(max)) {
    return fail(field_text(field, " 必须是 " + std::to_string(min) + " 至 " + std::to_string(max) + " 的整数"));
  }
  return {};
}

Status check_goal_text_fields(const Json& object, bool nullable) {
  // Callers have already required an object through check_goal_argument_keys, so this pass-through
  // is not reached by them.
  if (!object.is_object()) return {};
  struct TextField {
    std::string_view name;
    std::size_t max_chars;
    bool may_be_null;
  };
  // Caps are counted in characters by count_chars, not bytes; title is never nullable.
  const TextField texts[] = {{"title", 160, false}, {"summary", 240, nullable}, {"description", 4000, nullable}};
  for (const TextField& field : texts) {
    const Json* value = find_member(object, field.name);
    if (value == nullptr || (value->is_null() && field.may_be_null)) continue;
    if (!value->is_string()) return fail(field_text(field.name, " 必须为文本"));
    const auto& text = value->get_ref<const std::string&>();
    // Only the title is tested for blankness; an empty summary or description passes.
    const bool blank_title = field.name == "title" && trim_white_space(text).empty();
    if (blank_title || count_chars(text) > field.max_chars) return fail(field_text(field.name, " 内容为空或超出长度限制"));
  }
  // All four date names are looked up on every object; keys the caller did not allow were rejected
  // earlier.
  for (std::string_view name : {"startDate", "completionDate", "projectedCompletionDate", "targetDate"}) {
    const Json* value = find_member(object, name);
    if (value == nullptr || (value->is_null() && nullable)) continue;
    if (!is_goal_date(*value)) return fail(field_text(name, " 应使用 YYYY-MM-DD 日期格式"));
  }
  return {};
}

Result<GoalRequest> build_goal_request(GoalTool tool, const Json& arguments,
                                       std::string_view workspace_id) {
  // The workspace id is checked first, as it goes straight into the path.
  if (auto id = check_goal_id(workspace_id); !id) return fail(id.error());
  GoalRequest request;
  // E.g. workspace "w1" gives "/workspaces/w1/plans"; a get of plan "p9" then becomes
  // ".../plans/p9".
  request.path = "/workspaces/" + std::string(workspace_id) + "/plans";
  const bool names_a_plan = tool == GoalTool::get || tool == GoalTool::update;
  if (names_a_plan) {
    const Json* plan_id = find_member(arguments, "planId");
    if (plan_id == nullptr || !plan_id->is_string()) return fail(std::string(kGoalPlanIdMissing));
    const auto& plan = plan_id->get_ref<const std::string&>();
    if (auto id = check_goal_id(plan); !id) return fail(id.error());
    // The service's own route word, never a plan's id.
    if (plan == "reading") return fail(std::string(kGoalPlanIdReserved));
    request.path += "/" + plan;
  }
  // update leaves the switch and is built after it, so every path returns a result.
  switch (tool) {
    case GoalTool::list:
      return list_request(std::move(request), arguments);
    case GoalTool::get:
      return get_request(std::move(request), arguments);
    case GoalTool::create:
      return create_request(std::move(request), arguments);
    case GoalTool::update:
      break;
  }
  return update_request(std::move(request), arguments);
}

}  // namespace quarvel
