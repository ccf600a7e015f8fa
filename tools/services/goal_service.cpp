/*
 * Keeps learning-goal plans in memory as JSON records, per (user, workspace) pair. answer() splits
 * the path into a workspace and an optional plan id, refuses denied workspaces, then dispatches to
 * list, get, create or update. One counter numbers both plans and milestones. create() remembers
 * each owner's idempotency key together with the id of the plan it made. update() applies a change
 * only at the plan's current version and then raises that version by one.
 */
#include "services/goal_service.hpp"

#include <algorithm>

#include "services/account_service.hpp"

namespace quarvel::fake {
namespace {

using Json = nlohmann::json;

// Only the prefix's length is used: the path is assumed to begin with it.
constexpr std::string_view kWorkspacesPrefix = "/workspaces/";

// Every refusal has the same body shape, "success": false plus a message, under the given status.
CannedReply refused(int status, std::string_view message) {
  return json_reply(status, Json{{"success", false}, {"message", message}});
}

CannedReply not_accepted() { return refused(422, "目标信息无效"); }

// A missing key passes only when it is not required. A present one must be a string of at most
// max_bytes bytes (UTF-8 bytes, not characters), and a required one must also be non-empty.
bool is_text(const Json& object, const char* key, std::size_t max_bytes, bool required) {
  auto found = object.find(key);
  if (found == object.end()) return !required;
  return found->is_string() && found->get_ref<const std::string&>().size() <= max_bytes &&
         (!required || !found->get_ref<const std::string&>().empty());
}

// Needs a JSON integer, so 30.0 or "30" fails, and a missing value passed in as null fails too.
bool is_whole_number(const Json& value, std::int64_t min, std::int64_t max) {
  return value.is_number_integer() && value.get<std::int64_t>() >= min && value.get<std::int64_t>() <= max;
}

// Any key outside the allowed list rejects the object; an empty object passes.
bool only_keys(const Json& object, std::initializer_list<std::string_view> allowed) {
  return std::ranges::all_of(object.items(), [&](const auto& item) {
    return std::ranges::find(allowed, item.key()) != allowed.end();
  });
}

// Splits on '&' and then on the first '='. There is no percent-decoding, a part without '=' maps
// to "", and a repeated key keeps its last value. Example: "limit=5&status=ACTIVE&x" gives limit
// "5", status "ACTIVE" and x "".
std::map<std::string, std::string> query_values(const std::string& query) {
  std::map<std::string, std::string> values;
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    const std::size_t equals = pair.find('=');
    values[std::string(pair.substr(0, equals))] = equals == std::string_view::npos ? "" : std::string(pair.substr(equals + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return values;
}

// A plan as the list shows it: without its milestones, their number under "_count".
Json list_item(const Json& record) {
  // Drops the stored milestoneCount as well, so the only count in the list is "_count":
  // {"milestones": N}, taken from the array itself.
  Json item = record;
  item.erase("milestones");
  item.erase("milestoneCount");
  item["_count"] = {{"milestones", record.value("milestones", Json::array()).size()}};
  return item;
}

}  // namespace

CannedReply GoalService::answer(const std::string& user_id, const std::string& method, const std::string& path,
                                const std::string& query, const std::string& body,
                                const std::string& idempotency_key) {
  // "/workspaces/{w}/plans" or "/workspaces/{w}/plans/{id}"
  const std::string rest = path.substr(kWorkspacesPrefix.size());
  // Example: "/workspaces/w1/plans/plan-3" gives workspace "w1" and plan id "plan-3". Without a
  // second slash, `after` is empty and the request gets 404.
  const std::size_t slash = rest.find('/');
  const std::string workspace_id = rest.substr(0, slash);
  const std::string after = slash == std::string::npos ? "" : rest.substr(slash);
  std::string plan_id;
  if (after.starts_with("/plans/")) {
    plan_id = after.substr(std::string_view("/plans/").size());
  } else if (after != "/plans") {
    return refused(404, "接口不存在");
  }
  // Checked before dispatch, so every method on a denied workspace gets 403, even for plans that
  // do not exist.
  if (denied_.contains(workspace_id)) return refused(403, "无权访问该工作空间的学习目标");
  const Owner owner(user_id, workspace_id);

  if (method == "GET" && plan_id.empty()) return list(owner, query);
  if (method == "GET") {
    const Json* plan = find(owner, plan_id);
    if (plan == nullptr) return refused(404, "学习目标不存在");
    return json_reply(200, Json{{"success", true}, {"data", *plan}});
  }
  // Parsing without exceptions turns bad JSON into a value that is not an object, which is
  // answered 400. A valid body on a method and path pair with no handler falls through to the
  // final 404.
  const Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_object()) return refused(400, "请求格式无效");
  if (method == "POST" && plan_id.empty()) return create(owner, parsed, idempotency_key);
  if (method == "PATCH" && !plan_id.empty()) return update(owner, plan_id, parsed);
  return refused(404, "接口不存在");
}

CannedReply GoalService::list(const Owner& owner, const std::string& query) {
  // Limit defaults to 10. The value is parsed as JSON, so "5" is accepted but "5.0", "0", "31" or
  // "abc" get 400.
  auto values = query_values(query);
  std::int64_t limit = 10;
  if (auto given = values.find("limit"); given != values.end()) {
    const Json parsed = Json::parse(given->second, nullptr, false);
    if (!is_whole_number(parsed, 1, 30)) return refused(400, "分页参数无效");
    limit = parsed.get<std::int64_t>();
  }
  std::vector<const Json*> matching;
  // operator[] creates an empty entry for an owner with no plans, giving an empty list.
  for (const Json& plan : plans_[owner]) {
    // The status filter runs before the cursor is looked up, so a cursor must name a plan that
    // matches the same filter.
    if (values.contains("status") && plan["status"] != values["status"]) continue;
    matching.push_back(&plan);
  }
  std::size_t start = 0;
  // A cursor is the id of the first plan of the next page. Example: 25 plans with limit 10 give
  // plans 0–9 and nextCursor set to plan 10's id, and that cursor then yields plans 10–19.
  if (auto cursor = values.find("cursor"); cursor != values.end()) {
    auto at = std::ranges::find_if(matching, [&](const Json* plan) { return (*plan)["id"] == cursor->second; });
    if (at == matching.end()) return refused(400, "分页游标无效");
    start = static_cast<std::size_t>(at - matching.begin());
  }
  Json data = Json::array();
  std::size_t index = start;
  for (; index < matching.size() && data.size() < static_cast<std::size_t>(limit); ++index) {
    data.push_back(list_item(*matching[index]));
  }
  // The loop stops either at the limit or at the end; an index short of the end means another page
  // exists, and its first plan becomes nextCursor.
  const bool more = index < matching.size();
  return json_reply(200, Json{{"success", true},
                              {"data", std::move(data)},
                              {"pagination", {{"nextCursor", more ? (*matching[index])["id"] : Json(nullptr)},
                                              {"hasMore", more}}}});
}

CannedReply GoalService::create(const Owner& owner, const Json& body, const std::string& idempotency_key) {
  // A key seen before returns that plan as it is stored now, including later updates, with 201
  // again and without checking the new body.
  if (idempotency_key.empty()) return refused(400, "缺少 Idempotency-Key");
  const auto key = std::make_pair(owner, idempotency_key);
  if (auto made = by_key_.find(key); made != by_key_.end()) {
    return json_reply(201, Json{{"success", true}, {"data", *find(owner, made->second)}});
  }
  // weeklyMinutes is required (missing becomes null, which fails) and must be 30–10080. milestones
  // is required and must be an array of at most 30 entries.
  if (!only_keys(body, {"title", "summary", "description", "weeklyMinutes", "milestones", "startDate", "completionDate"}) ||
      !is_text(body, "title", 480, true) || !is_text(body, "summary", 720, false) ||
      !is_text(body, "description", 12000, false) || !is_whole_number(body.value("weeklyMinutes", Json()), 30, 10080) ||
      !body.contains("milestones") || !body["milestones"].is_array() || body["milestones"].size() > 30) {
    return not_accepted();
  }
  Json milestones = Json::array();
  // Milestone ids are taken before the plan id. Example: the first plan made with two milestones
  // gets "ms-1", "ms-2" and then "plan-3".
  for (const Json& given : body["milestones"]) {
    if (!given.is_object() || !is_text(given, "title", 480, true)) return not_accepted();
    milestones.push_back(Json{{"id", "ms-" + std::to_string(next_id_++)},
                              {"title", given["title"]},
                              {"status", "PENDING"},
                              {"targetDate", given.value("targetDate", Json())},
                              {"description", given.value("description", Json())}});
  }
  const std::string id = "plan-" + std::to_string(next_id_++);
  Json record = {{"id", id},
                 {"title", body["title"]},
                 {"currentVersion", 1},
                 {"status", "ACTIVE"},
                 {"weeklyMinutes", body["weeklyMinutes"]},
                 {"startDate", body.value("startDate", Json())},
                 {"projectedCompletionDate", body.value("completionDate", Json())},
                 {"goal", {{"summary", body.value("summary", Json())}, {"description", body.value("description", Json())}}},
                 {"milestoneCount", milestones.size()},
                 {"milestones", std::move(milestones)}};
  // The plan is stored before its key is recorded, so a repeated key always finds it.
  plans_[owner].push_back(record);
  by_key_[key] = id;
  return json_reply(201, Json{{"success", true}, {"data", std::move(record)}});
}

CannedReply GoalService::update(const Owner& owner, const std::string& plan_id, const Json& body) {
  Json* plan = find(owner, plan_id);
  // The order of checks sets the status: unknown plan 404, bad keys or a missing integer
  // expectedVersion 422, stale version 409, then bad field values 422. A stale request with bad
  // fields therefore gets 409.
  if (plan == nullptr) return refused(404, "学习目标不存在");
  if (!only_keys(body, {"expectedVersion", "title", "summary", "description", "weeklyMinutes", "status", "startDate",
                        "projectedCompletionDate"}) ||
      !body.contains("expectedVersion") || !body["expectedVersion"].is_number_integer()) {
    return not_accepted();
  }
  if (body["expectedVersion"] != (*plan)["currentVersion"]) return refused(409, "学习目标已被修改");
  if (body.contains("status") && body["status"] != "ACTIVE" && body["status"] != "PAUSED" &&
      body["status"] != "CANCELLED") {
    return not_accepted();
  }
  if ((body.contains("title") && !is_text(body, "title", 480, true)) ||
      (body.contains("weeklyMinutes") && !is_whole_number(body["weeklyMinutes"], 30, 10080))) {
    return not_accepted();
  }
  // startDate and projectedCompletionDate are copied as given, nulls included. summary and
  // description go under "goal".
  for (const char* key : {"title", "weeklyMinutes", "status", "startDate", "projectedCompletionDate"}) {
    if (body.contains(key)) (*plan)[key] = body[key];
  }
  for (const char* key : {"summary", "description"}) {
    if (body.contains(key)) (*plan)["goal"][key] = body[key];
  }
  (*plan)["currentVersion"] = (*plan)["currentVersion"].get<std::int64_t>() + 1;
  // Unlike GET and POST, the updated plan is wrapped under "plan" inside data.
  return json_reply(200, Json{{"success", true}, {"data", {{"plan", *plan}}}});
}

// operator[] may add an empty entry for the owner. The returned pointer stays valid only until
// that owner's list grows.
Json* GoalService::find(const Owner& owner, const std::string& plan_id) {
  auto& plans = plans_[owner];
  auto found = std::ranges::find_if(plans, [&](const Json& plan) { return plan["id"] == plan_id; });
  return found == plans.end() ? nullptr : &*found;
}

// The record is stored as given, with no id assigned, so list, get and update rely on its own "id"
// field.
void GoalService::add_plan(const std::string& user_id, const std::string& workspace_id, Json record) {
  plans_[Owner(user_id, workspace_id)].push_back(std::move(record));
}

void GoalService::deny_workspace(const std::string& workspace_id) { denied_.insert(workspace_id); }

// Uses find rather than operator[], so this const read adds no entry; the caller gets a copy.
std::vector<Json> GoalService::plans(const std::string& user_id, const std::string& workspace_id) const {
  auto found = plans_.find(Owner(user_id, workspace_id));
  return found == plans_.end() ? std::vector<Json>() : found->second;
}

}  // namespace quarvel::fake
