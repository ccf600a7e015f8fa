// Goal tool calls against the stand-in account service on loopback: the goals it keeps, the
// answers a test scripts for it, and a sign-out while a request is held.
#include "local_agent_goals/goal_service_calls.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "auth/reset_session.hpp"
#include "common/hashes.hpp"
#include "services/account_service.hpp"
#include "support/account_service_fixture.hpp"
#include "support/error_of.hpp"
#include "support/raw_http_listener.hpp"

namespace quarvel::test {
namespace {

// The list and create path for workspace "w1", the workspace every call in the fixture carries.
constexpr const char* kPlans = "/workspaces/w1/plans";
constexpr const char* kPlanP1 = "/workspaces/w1/plans/p1";
// Failure text for a read that got no usable reply.
constexpr std::string_view kQueryFailed = "查询学习目标失败，请检查网络";
// Failure text for a write whose outcome is unknown. Below, writes get this text wherever reads
// get kQueryFailed, so a save the service may have stored is never reported as failed.
constexpr std::string_view kSaveUnconfirmed = "UNKNOWN: 学习目标保存结果未确认，请在目标页面核对。";

Json args(const char* text) { return Json::parse(text); }

// A plan record as the service returns it.
Json plan_record(const std::string& id, std::size_t milestones = 0) {
  // Milestone ids run m0, m1, … in order, so the paging test can check each page's first id
  // against its offset.
  Json list = Json::array();
  for (std::size_t i = 0; i < milestones; ++i) {
    list.push_back(Json{{"id", "m" + std::to_string(i)}, {"title", "第" + std::to_string(i) + "步"}, {"status", "PENDING"}});
  }
  // The summary sits under "goal", the shape goal_record_json reads it from.
  return Json{{"id", id},          {"title", "口语"},        {"currentVersion", 2}, {"status", "ACTIVE"},
              {"weeklyMinutes", 90}, {"goal", {{"summary", "每天练"}}}, {"milestones", list}};
}

// Runs goal tool calls against the fake service that AccountServiceTest provides. The constructor
// registers "test-session" for user-1, then signs in and keeps the access id that every call
// carries.
class GoalCalls : public AccountServiceTest {
 protected:
  GoalCalls() {
    // The session must exist before sign_in can pick it up.
    service_.add_session("test-session", "user-1");
    access_ = sign_in(auth(), "user-1");
  }

  // check_run is null, so no stop check runs. The operation defaults to "op-1", which feeds the
  // create idempotency key, so repeated creates in one test share a single key.
  GoalToolCall call(GoalTool tool, Json arguments, const std::string& operation = "op-1") {
    return GoalToolCall{nullptr, account_->auth, access_, "w1", tool, operation, std::move(arguments)};
  }
  Result<Json> run(GoalTool tool, Json arguments, const std::string& operation = "op-1") {
    return run_goal_tool(call(tool, std::move(arguments), operation));
  }
  // Keeps only requests under the plans path, leaving out the other traffic a call makes, such as
  // the membership check.
  std::vector<fake::SeenRequest> plan_requests() const {
    std::vector<fake::SeenRequest> seen;
    for (auto& request : service_.requests()) {
      if (request.path.starts_with(kPlans)) seen.push_back(request);
    }
    return seen;
  }

  // Replaced by each new sign-in, as the sign-out test does after resetting the session.
  std::string access_;
};

TEST_F(GoalCalls, CreateListReadAndUpdateAGoal) {
  // The service assigns the planId, so the expected text splices it in. Fields the arguments left
  // out come back as null, and the version starts at 1.
  auto created = run(GoalTool::create, args(R"({"title":"雅思 7 分","weeklyMinutes":180,"summary":"四个月",
      "milestones":[{"title":"词汇"},{"title":"听力","targetDate":"2025-05-01"}]})"));
  ASSERT_TRUE(created) << created.error();
  const std::string plan = (*created)["planId"].get<std::string>();
  EXPECT_EQ(write_json(*created), R"({"currentVersion":1,"milestoneCount":2,"planId":")" + plan +
                                      R"(","projectedCompletionDate":null,"startDate":null,"status":"ACTIVE","summary":"四个月","title":"雅思 7 分","weeklyMinutes":180})");

  // The same tool call sent again makes no second goal.
  auto again = run(GoalTool::create, args(R"({"title":"雅思 7 分","weeklyMinutes":180,"milestones":[]})"));
  // Sent with the same "op-1" key, so the service hands back the first plan even though the
  // milestones differ.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["planId"], plan);

  auto listed = run(GoalTool::list, args("{}"));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["items"].size(), 1u);
  EXPECT_EQ((*listed)["items"][0]["milestoneCount"], 2) << "from _count.milestones";
  EXPECT_EQ((*listed)["hasMore"], false);
  EXPECT_EQ((*listed)["nextCursor"], nullptr);

  // Every milestone field is present in the reply; a missing description comes back as null.
  auto read = run(GoalTool::get, Json{{"planId", plan}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["milestones"].size(), 2u);
  EXPECT_EQ((*read)["milestones"][1], Json({{"description", nullptr}, {"id", (*read)["milestones"][1]["id"]},
                                            {"status", "PENDING"}, {"targetDate", "2025-05-01"}, {"title", "听力"}}));

  // A stale expectedVersion of 7 gets the conflict text. The update with version 1 then succeeds,
  // raises the version to 2, and its null clears the summary.
  EXPECT_EQ(test::error_of(run(GoalTool::update, Json{{"planId", plan}, {"expectedVersion", 7}, {"title", "雅思 7.5"}})),
            "学习目标的版本或状态已经变化，请重新查询后核对修改内容");
  auto updated = run(GoalTool::update, Json{{"planId", plan}, {"expectedVersion", 1}, {"summary", nullptr}, {"status", "PAUSED"}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ((*updated)["currentVersion"], 2);
  EXPECT_EQ((*updated)["status"], "PAUSED");
  EXPECT_EQ((*updated)["summary"], nullptr);
}

TEST_F(GoalCalls, ListsPageByCursorAndFilterByStatus) {
  // Three plans are put in directly, and only p1 is PAUSED.
  service_.with_goals([](fake::GoalService& goals) {
    for (int i = 0; i < 3; ++i) {
      Json record = plan_record("p" + std::to_string(i));
      record["status"] = i == 1 ? "PAUSED" : "ACTIVE";
      goals.add_plan("user-1", "w1", record);
    }
  });
  // Two of three plans make hasMore true. Passing nextCursor back returns only the last plan, p2.
  auto first = run(GoalTool::list, args(R"({"limit":2})"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["items"].size(), 2u);
  EXPECT_EQ((*first)["hasMore"], true);
  auto second = run(GoalTool::list, Json{{"limit", 2}, {"cursor", (*first)["nextCursor"]}});
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ((*second)["items"].size(), 1u);
  EXPECT_EQ((*second)["items"][0]["planId"], "p2");
  // The cursor is passed through as given. The request's query keeps the order limit, cursor,
  // status, and the first request seen is the limit=2 page.
  auto paused = run(GoalTool::list, args(R"({"status":"PAUSED","cursor":"p1","limit":5})"));
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ((*paused)["items"].size(), 1u);
  EXPECT_EQ(plan_requests().back().query, "limit=5&cursor=p1&status=PAUSED");
  EXPECT_EQ(plan_requests().front().query, "limit=2");
}

TEST_F(GoalCalls, CreateSendsAStableIdempotencyKeyAndNothingElseDoes) {
  // The key is a 13-character prefix plus the 64-hex SHA-256 of the JSON array [user, workspace,
  // operation], giving 77 characters. The same inputs always yield the same key.
  auto key = goal_idempotency_key("user-1", "w1", "op-9");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 77u);
  EXPECT_EQ(*key, "derudav-goal-" + sha256_hex(R"(["user-1","w1","op-9"])"));
  EXPECT_EQ(goal_idempotency_key("user-1", "w1", "op-9"), key);
  // Quotes, backslashes, newlines and control bytes are JSON-escaped before hashing, so no value
  // can forge the array's separators.
  EXPECT_EQ(*goal_idempotency_key("u\"\\\n\x01", "w1", "op"),
            "derudav-goal-" + sha256_hex("[\"u\\\"\\\\\\n\\u0001\",\"w1\",\"op\"]"));

  // Only the create carries the key; the list that follows sends an empty one.
  ASSERT_TRUE(run(GoalTool::create, args(R"({"title":"t","weeklyMinutes":60,"milestones":[]})"), "op-9"));
  ASSERT_TRUE(run(GoalTool::list, args("{}")));
  const auto seen = plan_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].idempotency_key, *key);
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].cookie, "sessionId=test-session");
  EXPECT_EQ(seen[1].idempotency_key, "");
}

TEST_F(GoalCalls, RefusalsBeforeSendingSendNothing) {
  // An operation made only of spaces counts as missing.
  EXPECT_EQ(test::error_of(run(GoalTool::create, args(R"({"title":"t","weeklyMinutes":60,"milestones":[]})"), "   ")),
            "缺少创建操作编号");
  // A hostile model's arguments.
  Json many = Json::array();
  for (int i = 0; i < 31; ++i) many.push_back(Json{{"title", "m"}});
  EXPECT_EQ(test::error_of(run(GoalTool::create, Json{{"title", "t"}, {"weeklyMinutes", 60}, {"milestones", many}})),
            "最多可创建 30 个初始里程碑");
  EXPECT_EQ(test::error_of(run(GoalTool::create, args(R"({"title":"t","weeklyMinutes":60,"milestones":[],"userId":"x"})"))),
            "学习目标参数包含不支持的字段");
  EXPECT_EQ(test::error_of(run(GoalTool::get, args(R"({"planId":"../x"})"))), "工作空间或目标编号无效");
  // A check_run that fails stops the call before anything is sent, and its own text becomes the
  // error.
  GoalToolCall stopped = call(GoalTool::list, args("{}"));
  stopped.check_run = [] { return Status(fail("已停止本轮对话")); };
  EXPECT_EQ(test::error_of(run_goal_tool(stopped)), "已停止本轮对话");
  // An access id that does not match the signed-in session is refused before sending.
  GoalToolCall stranger = call(GoalTool::list, args("{}"));
  stranger.access_id = "not-the-session";
  EXPECT_EQ(test::error_of(run_goal_tool(stranger)), "AUTH_REQUIRED: 请先登录Quarvel");
  // None of the refusals above reached the service.
  EXPECT_TRUE(plan_requests().empty());
}

// Every answer the service can give, for each method; the 32 MiB reply that is one byte too
// long, a body that is not JSON and a connection dropped mid-body included.
TEST_F(GoalCalls, EachReplyBecomesItsText) {
  struct Method {
    GoalTool tool;
    const char* method;
    const char* path;
    Json arguments;
  };
  // One row per HTTP method: list is a GET, create a POST, update a PATCH.
  const Method methods[] = {
      {GoalTool::list, "GET", kPlans, args("{}")},
      {GoalTool::create, "POST", kPlans, args(R"({"title":"t","weeklyMinutes":60,"milestones":[]})")},
      {GoalTool::update, "PATCH", kPlanP1, args(R"({"planId":"p1","expectedVersion":1,"title":"t"})")},
  };
  auto canned = [](int status, const std::string& body) {
    fake::CannedReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
  };
  const std::string pad_head = R"({"success":true,"pad":")";
  // Pads the JSON body to 33'554'433 bytes, one byte past 32 MiB, so the size limit itself is what
  // fails.
  const std::string too_long = pad_head + std::string(33'554'433 - pad_head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(too_long.size(), 33'554'433u);
  fake::CannedReply redirect = canned(302, "");
  redirect.content_type = "text/plain";
  fake::CannedReply dropped = canned(200, R"({"success":true,"data":{"id":"p1","title":"t","currentVersion":2}})");
  // The connection drops after 10 body bytes of an otherwise valid reply.
  dropped.drop_after = 10;
  struct Row {
    const char* why;
    fake::CannedReply reply;
    std::string get, post, patch;
  };
  // 400 and 422 give this text for every method, since the service did not accept the data.
  const std::string refused = "服务端未接受目标信息，请核对字段、日期及状态";
  // Where a read gets kQueryFailed, a write gets kSaveUnconfirmed. 409 is a conflict only for
  // PATCH. A false success on 200 or 201 makes a read report "not confirmed".
  const Row rows[] = {
      {"200 without success", canned(200, R"({"success":false})"), "学习目标服务未确认操作成功",
       std::string(kSaveUnconfirmed), std::string(kSaveUnconfirmed)},
      {"201 without success", canned(201, R"({"success":false,"data":[]})"), "学习目标服务未确认操作成功",
       std::string(kSaveUnconfirmed), std::string(kSaveUnconfirmed)},
      {"302", redirect, std::string(kQueryFailed), std::string(kSaveUnconfirmed), std::string(kSaveUnconfirmed)},
      {"400", canned(400, "{}"), refused, refused, refused},
      {"401", canned(401, "{}"), "AUTH_REQUIRED: 登录已失效", "AUTH_REQUIRED: 登录已失效", "AUTH_REQUIRED: 登录已失效"},
      {"403", canned(403, "{}"), "当前账户没有此工作空间的学习目标权限", "当前账户没有此工作空间的学习目标权限",
       "当前账户没有此工作空间的学习目标权限"},
      {"404", canned(404, "{}"), "学习目标或工作空间不存在", "学习目标或工作空间不存在", "学习目标或工作空间不存在"},
      {"409", canned(409, "{}"), std::string(kQueryFailed), std::string(kSaveUnconfirmed),
       "学习目标的版本或状态已经变化，请重新查询后核对修改内容"},
      {"422", canned(422, "{}"), refused, refused, refused},
      {"500", canned(500, "{}"), std::string(kQueryFailed), std::string(kSaveUnconfirmed), std::string(kSaveUnconfirmed)},
      {"32 MiB + 1", canned(200, too_long), std::string(kQueryFailed), std::string(kSaveUnconfirmed),
       std::string(kSaveUnconfirmed)},
      {"not JSON", canned(200, "<html>ok</html>"), std::string(kQueryFailed), std::string(kSaveUnconfirmed),
       std::string(kSaveUnconfirmed)},
      {"dropped", dropped, std::string(kQueryFailed), std::string(kSaveUnconfirmed), std::string(kSaveUnconfirmed)},
  };
  for (const Row& row : rows) {
    for (const Method& method : methods) {
      // reply_once scripts only the next request to this method and path; the loop sets it again
      // before each call.
      service_.reply_once(method.method, method.path, row.reply);
      const std::string& expected = std::string(method.method) == "GET"    ? row.get
                                    : std::string(method.method) == "POST" ? row.post
                                                                           : row.patch;
      EXPECT_EQ(test::error_of(run(method.tool, method.arguments)), expected) << row.why << " to " << method.method;
    }
  }
}

TEST_F(GoalCalls, ABadRecordInAReplyFailsAReadAndLeavesAWriteUnconfirmed) {
  // Update reads its record from data.plan, so a record placed directly under data is unusable.
  // The save may still have happened, so the write reports unconfirmed.
  service_.reply_once("PATCH", kPlanP1, fake::json_reply(200, Json::parse(R"({"success":true,"data":{"id":"p1","title":"t","currentVersion":2}})")));
  EXPECT_EQ(test::error_of(run(GoalTool::update, args(R"({"planId":"p1","expectedVersion":1,"title":"t"})"))), kSaveUnconfirmed)
      << "the record is under data.plan, not data";
  // One record without a title fails the whole list.
  service_.reply_once("GET", kPlans, fake::json_reply(200, Json::parse(R"({"success":true,"data":[
      {"id":"p1","title":"t","currentVersion":1},{"id":"p2","currentVersion":1}]})")));
  EXPECT_EQ(test::error_of(run(GoalTool::list, args("{}"))), "目标响应缺少名称");
}

TEST_F(GoalCalls, AReplyOfExactly32MiBIsRead) {
  // A body of exactly 32 MiB is read, so the limit includes its end value.
  const std::string head = R"({"success":true,"data":[],"pad":")";
  const std::string body = head + std::string(33'554'432 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 33'554'432u);
  fake::CannedReply reply;
  reply.body = body;
  service_.reply_once("GET", kPlans, reply);
  auto listed = run(GoalTool::list, args("{}"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE((*listed)["items"].empty());
}

TEST_F(GoalCalls, ASignOutWhileARequestIsHeldDecidesItsText) {
  // The POST and the GET are each held at the service, and the user signs out while the request
  // waits there.
  for (const char* method : {"POST", "GET"}) {
    service_.hold_next(method, kPlans);
    const bool post = std::string(method) == "POST";
    // Runs the call on another thread so this thread can reset the session while the call is
    // blocked.
    auto result = std::async(std::launch::async, [&] {
      return post ? run(GoalTool::create, args(R"({"title":"t","weeklyMinutes":60,"milestones":[]})"))
                  : run(GoalTool::list, args("{}"));
    });
    // Waits up to 5 s for the request to arrive, so the reset lands while the request is in
    // flight.
    ASSERT_TRUE(service_.wait_until_held(std::chrono::seconds(5))) << method;
    reset_session(auth());
    service_.release_hold();
    // The service saved the goal and said so; the user who asked is gone.
    EXPECT_EQ(test::error_of(result.get()), post ? kSaveUnconfirmed : std::string_view("AUTH_REQUIRED: 请先登录Quarvel"))
        << method;
    // The reset ended the session, so the next round signs in again.
    access_ = sign_in(auth(), "user-1");
  }
}

TEST_F(GoalCalls, GetGoalPagesMilestonesThirtyAtATime) {
  service_.with_goals([](fake::GoalService& goals) { goals.add_plan("user-1", "w1", plan_record("p75", 75)); });
  struct Case {
    int offset;
    std::size_t page;
    Json next;
  };
  // Pages hold at most 30 milestones. From offset 60, only the last 15 remain and the next offset
  // is null. An offset at or past the count of 75 gives an empty page, not an error.
  const Case cases[] = {{0, 30, 30}, {30, 30, 60}, {60, 15, nullptr}, {75, 0, nullptr}, {100, 0, nullptr}};
  for (const Case& c : cases) {
    auto read = run(GoalTool::get, Json{{"planId", "p75"}, {"milestoneOffset", c.offset}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["milestones"].size(), c.page) << c.offset;
    EXPECT_EQ((*read)["milestoneCount"], 75) << c.offset;
    EXPECT_EQ((*read)["nextMilestoneOffset"], c.next) << c.offset;
    if (c.page > 0) {
      // Ids run m0 to m74, so a page's first id equals its offset.
      EXPECT_EQ((*read)["milestones"][0]["id"], "m" + std::to_string(c.offset));
    }
  }
  // The offset is the core's own: the service never sees it.
  for (const auto& seen : plan_requests()) EXPECT_EQ(seen.query, "");
}

TEST(GoalReplies, CompactRecordsForTheModel) {
  // Has a non-integer milestoneCount next to _count.milestones, a 241-character summary and a
  // description that is not text.
  Json record = {{"id", "p1"}, {"title", "t"}, {"currentVersion", 1}, {"milestoneCount", 4.5}, {"_count", {{"milestones", 7}}},
                 {"goal", {{"summary", std::string(241, 'a')}, {"description", 5}}}};
  // In the short form, _count gives the count of 7, the summary is cut to 240 characters plus "…",
  // and the description is left out.
  auto short_form = goal_record_json(record, false, 0);
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ((*short_form)["milestoneCount"], 7);
  EXPECT_EQ((*short_form)["summary"], std::string(240, 'a') + "…");
  EXPECT_FALSE(short_form->contains("description"));
  record["goal"]["summary"] = std::string(240, 'a');
  record.erase("_count");
  // In the full form, the non-text description shows as null. With _count gone, the 4.5 count is
  // not used at all, and with no milestone array there is no milestones field.
  auto plain = goal_record_json(record, true, 0);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ((*plain)["summary"], std::string(240, 'a'));
  EXPECT_FALSE(plain->contains("milestoneCount"));
  EXPECT_FALSE(plain->contains("milestones"));
  EXPECT_EQ((*plain)["description"], nullptr);
  // A summary that is not text becomes null.
  record["goal"]["summary"] = 12;
  EXPECT_EQ((*goal_record_json(record, false, 0))["summary"], nullptr);

  // A description over 160 characters is cut with "…". An entry that is not an object becomes
  // all-null fields instead of failing the page.
  const Json milestones = Json::array({Json{{"id", "m"}, {"description", std::string(161, 'b')}}, "not an object"});
  const Json page = milestone_json(milestones, 0, 30);
  EXPECT_EQ(page[0]["description"], std::string(160, 'b') + "…");
  EXPECT_EQ(page[1], Json({{"description", nullptr}, {"id", nullptr}, {"status", nullptr}, {"targetDate", nullptr},
                           {"title", nullptr}}));

  struct Bad {
    GoalTool tool;
    const char* reply;
    const char* error;
  };
  // success must be the boolean true, not the text "true". List data must be an array, and
  // update's record must sit under data.plan. Ids with a slash and a version of 0 are refused as
  // in the request checks.
  const Bad bad[] = {
      {GoalTool::list, R"({"success":true,"data":[{"id":"p1","title":"t","currentVersion":1},{"id":"p2","currentVersion":1}]})",
       "目标响应缺少名称"},
      {GoalTool::list, R"({"success":true,"data":{}})", "目标列表响应格式异常"},
      {GoalTool::list, R"({"success":"true","data":[]})", "学习目标服务未确认操作成功"},
      {GoalTool::update, R"({"success":true,"data":{"id":"p1","title":"t","currentVersion":1}})", "目标响应缺少编号"},
      {GoalTool::get, R"({"success":true,"data":{"id":"p/1","title":"t","currentVersion":1}})", "工作空间或目标编号无效"},
      {GoalTool::get, R"({"success":true,"data":{"id":"p1","title":"t","currentVersion":0}})",
       "currentVersion 必须是 1 至 2147483647 的整数"},
  };
  for (const Bad& b : bad) EXPECT_EQ(test::error_of(parse_goal_reply(b.tool, Json::parse(b.reply), 0)), b.error) << b.reply;
}

// libcurl sends a request again on a fresh connection when the reused one dies before any
// reply byte. A goal write must go out once, so it never rides a reused connection: here the
// service reads the PATCH and closes without a word, and it must have seen it only once.
TEST(GoalWrites, ASaveIsSentOnceWhenItsConnectionDies) {
  // The membership check leaves its connection open for the next request.
  const std::string confirmed = R"({"success":true,"data":{"id":"w1","status":"ACTIVE","membership":{"status":"ACTIVE"}}})";
  // The reply has a Content-Length and no close, so the connection stays open for reuse.
  const std::string membership = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(confirmed.size()) + "\r\n\r\n" + confirmed;
  // The listener's first connection gets the membership reply. The second reads the PATCH and
  // closes with an empty reply.
  RawHttpListener service({membership, ""});
  AuthFixture account(service.base_url());
  const std::string access = sign_in(*account.auth, "user-1");
  auto result = run_goal_tool(GoalToolCall{nullptr, account.auth, access, "w1", GoalTool::update, "op-1",
                                           args(R"({"planId":"p1","expectedVersion":1,"title":"t"})")});
  // A connection that closes without any reply leaves the save unconfirmed.
  EXPECT_EQ(test::error_of(result), kSaveUnconfirmed);
  std::size_t patches = 0;
  // Counts the recorded requests that start with a PATCH request line.
  for (const auto& request : service.requests()) patches += request.starts_with("PATCH ") ? 1 : 0;
  EXPECT_EQ(patches, 1u);
}

}  // namespace
}  // namespace quarvel::test
