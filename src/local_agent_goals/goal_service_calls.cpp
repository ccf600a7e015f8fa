/*
 * Runs one goal tool call against the account service and turns the reply into compact JSON for
 * the model. run_goal_tool checks the run and session, builds the request with build_goal_request
 * and checks workspace access. It adds the session cookie, plus an idempotency key for creates,
 * then checks again and sends one request. answer_of_status maps the HTTP status to a result; on
 * 2xx it reads the body, rechecks the session and passes the JSON to parse_goal_reply, which uses
 * goal_record_json and milestone_json. Once a write is sent, failures report kGoalSaveUnconfirmed
 * rather than a plain error.
 */
#include "local_agent_goals/goal_service_calls.hpp"

#include <limits>
#include <optional>

#include "auth/require_session.hpp"
#include "auth/require_workspace_access.hpp"
#include "auth/service_client.hpp"
#include "auth/service_url.hpp"
#include "common/hashes.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kIdempotencyKeyPrefix = "derudav-goal-";

Json copied(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  // A missing member becomes JSON null, so compact records always carry every key.
  return value != nullptr ? *value : Json(nullptr);
}

// A text cut to `max_chars` characters (and "…"); null for anything else.
Json cut_or_null(const Json* value, std::size_t max_chars) {
  if (value == nullptr || !value->is_string()) return nullptr;
  return cut_chars(value->get_ref<const std::string&>(), max_chars);
}

// The run, then the session.
Status check_goal_call(const GoalToolCall& call) {
  // An empty check_run is skipped; only the session is then checked.
  if (call.check_run) {
    if (auto run = call.check_run(); !run) return run;
  }
  if (auto session = require_session(*call.auth, call.access_id); !session) return fail(session.error());
  return {};
}

// After the request went out: a read answers the gate's own text, a write that may have
// taken effect the unconfirmed one.
Status recheck_goal_session(const GoalToolCall& call, GoalMethod method) {
  if (auto session = require_session(*call.auth, call.access_id); !session) {
    // A read returns the session gate's own text; a write already sent cannot be called failed, so
    // it gets the unconfirmed text.
    return fail(method == GoalMethod::get ? session.error() : std::string(kGoalSaveUnconfirmed));
  }
  return {};
}

// The values are ids, status words and decimal numbers, which form encoding leaves as they are.
std::string query_text(const GoalRequest& request) {
  std::string text;
  for (const auto& [key, value] : request.query) {
    // E.g. limit 10 and status ACTIVE give "?limit=10&status=ACTIVE"; an empty query gives an
    // empty text.
    text += text.empty() ? "?" : "&";
    text += key + "=" + value;
  }
  return text;
}

// A write is sent once: on a connection of its own, so libcurl never sends it again on a new
// connection after a reused one died, as it would for a request the server may have had.
Result<HttpClient> client_for(const AuthState& auth, GoalMethod method) {
  // Reads use the account's client; each write gets a fresh client with connection reuse off, and
  // failing to create one is reported before sending.
  if (method == GoalMethod::get) return auth.client;
  HttpClientOptions options = auth.client.options();
  options.reuse_connections = false;
  auto client = HttpClient::create(std::move(options));
  if (!client) return fail(std::string(kServiceClientUnavailable));
  return client;
}

// The whole body within its cap; none after a read failure or past the cap.
std::optional<std::string> read_body(HttpStream& stream) {
  std::string body;
  for (;;) {
    // next yields an error, an empty optional at the end, or a piece. The cap is tested before
    // appending, so a body of exactly kMaxGoalReplyBytes is kept and one byte more is dropped.
    auto piece = stream.next();
    if (!piece) return std::nullopt;
    if (!*piece) return body;
    if (body.size() + (*piece)->size() > kMaxGoalReplyBytes) return std::nullopt;
    body.append(**piece);
  }
}

Result<Json> answer_of_status(const GoalToolCall& call, const GoalRequest& request, HttpStream& stream) {
  const GoalMethod method = request.method;
  const std::string failure(method == GoalMethod::get ? kGoalQueryFailed : kGoalSaveUnconfirmed);
  const int status = stream.status();
  if (status >= 200 && status <= 299) {
    auto body = read_body(stream);
    if (!body) return fail(failure);
    // The session is rechecked after the body is read and before it is parsed.
    if (auto session = recheck_goal_session(call, method); !session) return fail(session.error());
    auto reply = parse_json(*body);
    if (!reply) return fail(failure);
    auto result = parse_goal_reply(call.tool, *reply, request.milestone_offset);
    // A read's parse error is returned as it is; for a write the service answered 2xx, so the save
    // may have happened and only the unconfirmed text is returned.
    if (!result && method != GoalMethod::get) return fail(std::string(kGoalSaveUnconfirmed));
    return result;
  }
  // Non-2xx bodies are never read. A 409 on a PATCH means the version changed, while a 409 on a
  // POST falls back to the unconfirmed text.
  switch (status) {
    case 400:
    case 422:
      return fail(std::string(kGoalFieldsRefused));
    case 401:
      return fail(std::string(kGoalSignInExpired));
    case 403:
      return fail(std::string(kGoalForbidden));
    case 404:
      return fail(std::string(kGoalNotFound));
    case 409:
      return fail(method == GoalMethod::patch ? std::string(kGoalVersionChanged) : failure);
    default:
      return fail(failure);
  }
}

}  // namespace

Result<Json> run_goal_tool(const GoalToolCall& call) {
  if (auto checked = check_goal_call(call); !checked) return fail(checked.error());
  auto request = build_goal_request(call.tool, call.arguments, call.workspace_id);
  if (!request) return fail(request.error());
  const GoalMethod method = request->method;

  // The workspace access check also yields the store whose user_id goes into the idempotency key.
  auto store = require_workspace_access(*call.auth, call.access_id, call.workspace_id);
  if (!store) return fail(store.error());
  auto cookie = session_cookie(*call.auth, call.access_id);
  if (!cookie) return fail(cookie.error());
  // The cookie lookup can succeed with no cookie, which means the user is not signed in.
  if (!*cookie) return fail(std::string(kSignInRequired));
  auto url = service_url(*call.auth, request->path + query_text(*request));
  if (!url) return fail(url.error());

  // The cookie is a secret: this request is never logged.
  HttpRequest http(std::string(goal_method_name(method)), std::move(*url));
  http.headers.emplace_back("Cookie", std::move(**cookie));
  http.max_body_bytes = kMaxGoalReplyBytes;
  if (method == GoalMethod::post) {
    // Only creates carry a key; the same account, workspace and operation id always give the same
    // key.
    auto key = goal_idempotency_key((*store)->user_id, call.workspace_id, call.operation_id);
    if (!key) return fail(key.error());
    http.headers.emplace_back("Idempotency-Key", std::move(*key));
  }
  if (request->body) {
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = write_json(*request->body);
  }
  auto client = client_for(*call.auth, method);
  if (!client) return fail(client.error());

  // The last checks before sending: a stopped run or a signed-out user sends nothing.
  if (auto checked = check_goal_call(call); !checked) return fail(checked.error());
  auto opened = client->open(std::move(http));
  // If opening fails, a write may still have reached the service, so it too is unconfirmed.
  if (!opened) return fail(std::string(method == GoalMethod::get ? kGoalQueryFailed : kGoalSaveUnconfirmed));
  if (auto session = recheck_goal_session(call, method); !session) return fail(session.error());
  return answer_of_status(call, *request, *opened);
}

Result<std::string> goal_idempotency_key(std::string_view account_id, std::string_view workspace_id,
                                         std::string_view operation_id) {
  // A blank operation id is refused, and all three texts must be valid UTF-8 before they are
  // written as JSON.
  if (trim_white_space(operation_id).empty()) return fail(std::string(kGoalOperationIdMissing));
  for (std::string_view text : {account_id, workspace_id, operation_id}) {
    if (!is_valid_utf8(text)) return fail(std::string(kGoalOperationIdInvalid));
  }
  // A JSON array keeps the parts apart, so ("ab","c") and ("a","bc") hash differently; 13 prefix
  // characters plus 64 hex digits make 77.
  const Json parts = Json::array({std::string(account_id), std::string(workspace_id), std::string(operation_id)});
  return std::string(kIdempotencyKeyPrefix) + sha256_hex(write_json(parts));
}

Json milestone_json(const Json& milestones, std::uint64_t offset, std::size_t count) {
  Json page = Json::array();
  if (!milestones.is_array()) return page;
  // E.g. 75 milestones, offset 30 and count 30 give indices 30 to 59; an offset at or past the end
  // gives an empty array.
  for (std::uint64_t index = offset; index < milestones.size() && page.size() < count; ++index) {
    const Json& milestone = milestones[static_cast<std::size_t>(index)];
    page.push_back(Json{{"id", copied(milestone, "id")},
                        {"title", copied(milestone, "title")},
                        {"status", copied(milestone, "status")},
                        {"targetDate", copied(milestone, "targetDate")},
                        {"description", cut_or_null(find_member(milestone, "description"), 160)}});
  }
  return page;
}

Result<Json> goal_record_json(const Json& record, bool detail, std::uint64_t milestone_offset) {
  const Json* id = find_member(record, "id");
  // A record needs a string id of id shape, a string title and currentVersion from 1, or the whole
  // reply fails.
  if (id == nullptr || !id->is_string()) return fail(std::string(kGoalRecordWithoutId));
  if (auto checked = check_goal_id(id->get_ref<const std::string&>()); !checked) return fail(checked.error());
  const Json* title = find_member(record, "title");
  if (title == nullptr || !title->is_string()) return fail(std::string(kGoalRecordWithoutTitle));
  if (auto version = check_goal_integer(record, "currentVersion", 1, kMaxGoalInteger); !version) {
    return fail(version.error());
  }

  const Json* goal = find_member(record, "goal");
  Json compact = {{"planId", *id},
                  {"title", *title},
                  {"currentVersion", copied(record, "currentVersion")},
                  {"status", copied(record, "status")},
                  {"weeklyMinutes", copied(record, "weeklyMinutes")},
                  {"startDate", copied(record, "startDate")},
                  {"projectedCompletionDate", copied(record, "projectedCompletionDate")},
                  {"summary", cut_or_null(goal != nullptr ? find_member(*goal, "summary") : nullptr, 240)}};
  // A top-level milestoneCount wins; otherwise _count.milestones is used, and either must be a
  // non-negative integer.
  if (const Json* count = find_member(record, "milestoneCount"); count != nullptr && non_negative_integer(*count)) {
    compact["milestoneCount"] = *count;
  } else if (const Json* counts = find_member(record, "_count"); counts != nullptr) {
    if (const Json* listed = find_member(*counts, "milestones"); listed != nullptr && non_negative_integer(*listed)) {
      compact["milestoneCount"] = *listed;
    }
  }
  if (!detail) return compact;

  compact["description"] = cut_or_null(goal != nullptr ? find_member(*goal, "description") : nullptr, 1500);
  if (const Json* milestones = find_member(record, "milestones"); milestones != nullptr && milestones->is_array()) {
    const std::uint64_t length = milestones->size();
    // The addition saturates, so an offset near the top of uint64 cannot wrap below the array
    // length.
    const std::uint64_t next = milestone_offset > std::numeric_limits<std::uint64_t>::max() - kGoalMilestonePage
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : milestone_offset + kGoalMilestonePage;
    // In detail the listed array's real length replaces any count copied above.
    compact["milestoneCount"] = length;
    compact["milestones"] = milestone_json(*milestones, milestone_offset, kGoalMilestonePage);
    // E.g. 75 milestones: offset 30 gives next 60, which is below 75, so 60 is sent; offset 60
    // gives 90 and a null.
    compact["nextMilestoneOffset"] = next < length ? Json(next) : Json(nullptr);
  }
  return compact;
}

Result<Json> parse_goal_reply(GoalTool tool, const Json& reply, std::uint64_t milestone_offset) {
  const Json* success = find_member(reply, "success");
  // Only a boolean true counts; a missing, string or false success fails.
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    return fail(std::string(kGoalReplyNotSuccess));
  }
  const Json data = copied(reply, "data");
  if (tool == GoalTool::list) {
    if (!data.is_array()) return fail(std::string(kGoalListMalformed));
    Json items = Json::array();
    // One record that fails the id, title or version check fails the whole list.
    for (const Json& record : data) {
      auto compact = goal_record_json(record, false, 0);
      if (!compact) return fail(compact.error());
      items.push_back(std::move(*compact));
    }
    const Json pagination = copied(reply, "pagination");
    return Json{{"items", std::move(items)},
                {"nextCursor", copied(pagination, "nextCursor")},
                {"hasMore", copied(pagination, "hasMore")}};
  }
  if (tool == GoalTool::get) return goal_record_json(data, true, milestone_offset);
  // An update's reply nests the plan under data.plan; a create's data is the record itself.
  if (tool == GoalTool::update) return goal_record_json(copied(data, "plan"), false, 0);
  return goal_record_json(data, false, 0);
}

}  // namespace quarvel
