// The argument stage of the goal tools: every refusal and the requests that pass, as the
// service would receive them.
#include "local_agent_goals/goal_request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/error_of.hpp"

namespace quarvel {
namespace {

// Lets each row write its arguments as the JSON text a model would send.
Json args(const char* text) { return Json::parse(text); }

// Builds `times` copies of `unit`. With the multi-byte "学", the title bounds of 160 and 161 are
// reached in characters rather than single bytes.
std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Makes `count` milestones that have only a title ("第1步", "第2步", …). Below, 30 of them pass and 31
// are refused.
Json milestones(std::size_t count) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(Json{{"title", "第" + std::to_string(i + 1) + "步"}});
  return list;
}

// Starts from a create argument set that passes on its own. Keys in `extra` replace or add to it,
// so each row changes one field and the refusal can only come from that field.
Json create_args(Json extra = Json::object()) {
  Json base = {{"title", "雅思 7 分"}, {"weeklyMinutes", 180}, {"milestones", Json::array()}};
  for (auto& [key, value] : extra.items()) base[key] = value;
  return base;
}

// Starts from planId "p1" and expectedVersion 3. An empty `extra` leaves nothing to change, which
// the "nothing to change" row relies on.
Json update_args(Json extra) {
  Json base = {{"planId", "p1"}, {"expectedVersion", 3}};
  for (auto& [key, value] : extra.items()) base[key] = value;
  return base;
}

// Each row: the call and the one text it fails with; nothing would be sent.
TEST(GoalRequest, RefusesBadArgumentsWithTheirTexts) {
  // why labels the failing row in the output; error is the exact failure text expected.
  struct Case {
    const char* why;
    GoalTool tool;
    Json arguments;
    std::string error;
  };
  // A title right at the limit; one more 学 makes the 161-character row.
  const std::string title_160(repeated("学", 160));
  // Numbers must be whole (5.0 is refused), and null counts as the wrong type. Dates are checked
  // against the calendar, not just the shape. A get whose arguments are not an object reports a
  // missing planId, where list reports the object error. Update refuses completionDate as an
  // unsupported field, though create takes it.
  const Case cases[] = {
      {"list args an array", GoalTool::list, args("[]"), "学习目标参数应为对象"},
      {"list args a text", GoalTool::list, args(R"("x")"), "学习目标参数应为对象"},
      {"list unknown key", GoalTool::list, args(R"({"page":1})"), "学习目标参数包含不支持的字段"},
      {"limit 31", GoalTool::list, args(R"({"limit":31})"), "limit 必须是 1 至 30 的整数"},
      {"limit 0", GoalTool::list, args(R"({"limit":0})"), "limit 必须是 1 至 30 的整数"},
      {"limit 5.0", GoalTool::list, args(R"({"limit":5.0})"), "limit 必须是 1 至 30 的整数"},
      {"limit null", GoalTool::list, args(R"({"limit":null})"), "limit 必须是 1 至 30 的整数"},
      {"limit a text", GoalTool::list, args(R"({"limit":"5"})"), "limit 必须是 1 至 30 的整数"},
      {"limit negative", GoalTool::list, args(R"({"limit":-1})"), "limit 必须是 1 至 30 的整数"},
      {"cursor a number", GoalTool::list, args(R"({"cursor":5})"), "分页游标无效"},
      {"cursor with a slash", GoalTool::list, args(R"({"cursor":"a/b"})"), "工作空间或目标编号无效"},
      {"status lower case", GoalTool::list, args(R"({"status":"active"})"), "目标状态无效"},
      {"get without planId", GoalTool::get, args("{}"), "缺少 planId"},
      {"get args not an object", GoalTool::get, args("[1]"), "缺少 planId"},
      {"planId a number", GoalTool::get, args(R"({"planId":7})"), "缺少 planId"},
      {"planId reading", GoalTool::get, args(R"({"planId":"reading"})"), "目标编号无效"},
      {"planId 129 bytes", GoalTool::get, Json{{"planId", std::string(129, 'a')}}, "工作空间或目标编号无效"},
      {"planId with a dot", GoalTool::get, args(R"({"planId":"a.b"})"), "工作空间或目标编号无效"},
      {"planId ../x", GoalTool::update, args(R"({"planId":"../x","expectedVersion":1,"title":"t"})"),
       "工作空间或目标编号无效"},
      {"offset negative", GoalTool::get, args(R"({"planId":"p","milestoneOffset":-1})"),
       "milestoneOffset 必须是 0 至 2147483647 的整数"},
      {"offset 2^31", GoalTool::get, args(R"({"planId":"p","milestoneOffset":2147483648})"),
       "milestoneOffset 必须是 0 至 2147483647 的整数"},
      {"get unknown key", GoalTool::get, args(R"({"planId":"p","x":1})"), "学习目标参数包含不支持的字段"},
      {"create without title", GoalTool::create, args(R"({"weeklyMinutes":60,"milestones":[]})"), "缺少目标名称"},
      {"create title a number", GoalTool::create, create_args({{"title", 1}}), "缺少目标名称"},
      {"create without minutes", GoalTool::create, args(R"({"title":"t","milestones":[]})"),
       "weeklyMinutes 必须是 30 至 10080 的整数"},
      {"minutes 29", GoalTool::create, create_args({{"weeklyMinutes", 29}}), "weeklyMinutes 必须是 30 至 10080 的整数"},
      {"minutes 10081", GoalTool::create, create_args({{"weeklyMinutes", 10081}}),
       "weeklyMinutes 必须是 30 至 10080 的整数"},
      {"title of spaces", GoalTool::create, create_args({{"title", "   "}}), "title 内容为空或超出长度限制"},
      {"title of 161 characters", GoalTool::create, create_args({{"title", title_160 + "学"}}),
       "title 内容为空或超出长度限制"},
      {"create null summary", GoalTool::create, create_args({{"summary", nullptr}}), "summary 必须为文本"},
      {"summary of 241", GoalTool::create, create_args({{"summary", repeated("a", 241)}}), "summary 内容为空或超出长度限制"},
      {"description of 4001", GoalTool::create, create_args({{"description", repeated("a", 4001)}}),
       "description 内容为空或超出长度限制"},
      {"2023-02-29", GoalTool::create, create_args({{"startDate", "2023-02-29"}}), "startDate 应使用 YYYY-MM-DD 日期格式"},
      {"2024-04-31", GoalTool::create, create_args({{"completionDate", "2024-04-31"}}),
       "completionDate 应使用 YYYY-MM-DD 日期格式"},
      {"2024-13-01", GoalTool::create, create_args({{"startDate", "2024-13-01"}}), "startDate 应使用 YYYY-MM-DD 日期格式"},
      {"0000-01-01", GoalTool::create, create_args({{"startDate", "0000-01-01"}}), "startDate 应使用 YYYY-MM-DD 日期格式"},
      {"2024-2-01", GoalTool::create, create_args({{"startDate", "2024-2-01"}}), "startDate 应使用 YYYY-MM-DD 日期格式"},
      {"2024/02/01", GoalTool::create, create_args({{"startDate", "2024/02/01"}}), "startDate 应使用 YYYY-MM-DD 日期格式"},
      {"create null date", GoalTool::create, create_args({{"startDate", nullptr}}), "startDate 应使用 YYYY-MM-DD 日期格式"},
      {"milestones missing", GoalTool::create, args(R"({"title":"t","weeklyMinutes":60})"), "请提供有序里程碑列表"},
      {"milestones an object", GoalTool::create, create_args({{"milestones", Json::object()}}), "请提供有序里程碑列表"},
      {"31 milestones", GoalTool::create, create_args({{"milestones", milestones(31)}}), "最多可创建 30 个初始里程碑"},
      {"milestone a text", GoalTool::create, create_args({{"milestones", {"第一步"}}}), "学习目标参数应为对象"},
      {"milestone unknown key", GoalTool::create, create_args({{"milestones", {{{"title", "a"}, {"status", "DONE"}}}}}),
       "学习目标参数包含不支持的字段"},
      {"milestone without title", GoalTool::create, create_args({{"milestones", {{{"description", "a"}}}}}),
       "缺少里程碑名称"},
      {"milestone bad date", GoalTool::create, create_args({{"milestones", {{{"title", "a"}, {"targetDate", "2024-02-30"}}}}}),
       "targetDate 应使用 YYYY-MM-DD 日期格式"},
      {"create unknown key", GoalTool::create, create_args({{"ownerId", "u2"}}), "学习目标参数包含不支持的字段"},
      {"update nothing to change", GoalTool::update, update_args(Json::object()), "请选择要修改的目标字段"},
      {"update without version", GoalTool::update, args(R"({"planId":"p","title":"t"})"),
       "expectedVersion 必须是 1 至 2147483647 的整数"},
      {"update version 0", GoalTool::update, update_args({{"expectedVersion", 0}, {"title", "t"}}),
       "expectedVersion 必须是 1 至 2147483647 的整数"},
      {"update null title", GoalTool::update, update_args({{"title", nullptr}}), "title 必须为文本"},
      {"update null minutes", GoalTool::update, update_args({{"weeklyMinutes", nullptr}}),
       "weeklyMinutes 必须是 30 至 10080 的整数"},
      {"update status COMPLETED", GoalTool::update, update_args({{"status", "COMPLETED"}}), "目标仅支持启用、暂停或取消"},
      {"update status lower case", GoalTool::update, update_args({{"status", "active"}}), "目标仅支持启用、暂停或取消"},
      {"update completionDate", GoalTool::update, update_args({{"completionDate", "2025-01-01"}}),
       "学习目标参数包含不支持的字段"},
  };
  // Every row uses the workspace "w1", which passes on its own, so each refusal comes from the
  // arguments alone.
  for (const Case& c : cases) {
    EXPECT_EQ(test::error_of(build_goal_request(c.tool, c.arguments, "w1")), c.error) << c.why;
  }
  // The workspace id is checked as well. A slash or an empty id gets the same text as a bad
  // planId, even when the arguments are valid.
  EXPECT_EQ(test::error_of(build_goal_request(GoalTool::list, args("{}"), "w/1")), "工作空间或目标编号无效");
  EXPECT_EQ(test::error_of(build_goal_request(GoalTool::list, args("{}"), "")), "工作空间或目标编号无效");
}

TEST(GoalRequest, ListsPageInTheQueryOrder) {
  // With empty arguments the list asks for 10 items. limit is always put in the query, and a GET
  // carries no body.
  auto plain = build_goal_request(GoalTool::list, args("{}"), "w1");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->method, GoalMethod::get);
  EXPECT_EQ(plain->path, "/workspaces/w1/plans");
  EXPECT_EQ(plain->query, (decltype(plain->query){{"limit", "10"}}));
  EXPECT_FALSE(plain->body);

  // The query pairs come out in a fixed order: limit, then cursor, then status. The order the
  // arguments gave them in does not matter.
  auto paged = build_goal_request(GoalTool::list, args(R"({"status":"PAUSED","cursor":"c1","limit":5})"), "w1");
  ASSERT_TRUE(paged) << paged.error();
  EXPECT_EQ(paged->query, (decltype(paged->query){{"limit", "5"}, {"cursor", "c1"}, {"status", "PAUSED"}}));
  // The list takes COMPLETED as a filter even though update refuses it as a status. 30, the top of
  // the limit range, passes, and limit is still the first pair.
  auto completed = build_goal_request(GoalTool::list, args(R"({"status":"COMPLETED","limit":30})"), "w1");
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(completed->query.front().second, "30");
}

TEST(GoalRequest, ReadsAGoalWithItsMilestoneOffsetKeptOutOfTheQuery) {
  // "Reading" with a capital letter passes, while the table refuses "reading". The offset goes
  // into milestone_offset, so the query stays empty.
  auto read = build_goal_request(GoalTool::get, args(R"({"planId":"Reading","milestoneOffset":60})"), "w1");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->path, "/workspaces/w1/plans/Reading");
  EXPECT_TRUE(read->query.empty());
  EXPECT_EQ(read->milestone_offset, 60u);
}

TEST(GoalRequest, CreateSendsTheArgumentsAsTheModelWroteThem) {
  // Every field sits at its upper bound: a 160-character title, 10080 minutes, 30 milestones and a
  // 240-character summary. The leap day 2024-02-29 also passes, while the table refuses
  // 2023-02-29.
  const std::string title_160(repeated("学", 160));
  const Json given = create_args({{"title", title_160},
                                  {"weeklyMinutes", 10080},
                                  {"startDate", "2024-02-29"},
                                  {"milestones", milestones(30)},
                                  {"summary", repeated("a", 240)}});
  auto created = build_goal_request(GoalTool::create, given, "w1");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->method, GoalMethod::post);
  EXPECT_EQ(created->path, "/workspaces/w1/plans");
  // The written body equals the written arguments, so create adds no field and drops none.
  EXPECT_EQ(write_json(*created->body), write_json(given));
  // 30 minutes, the lower bound of the range, is accepted too.
  EXPECT_TRUE(build_goal_request(GoalTool::create, create_args({{"weeklyMinutes", 30}}), "w1"));
}

TEST(GoalRequest, UpdateSendsTheChangesWithoutThePlanIdAndNullClears) {
  // A null field stays in the body as null, which asks the service to clear it. planId moves into
  // the path and leaves the body, and the written keys come out sorted.
  const Json given = update_args({{"summary", nullptr}, {"startDate", nullptr}, {"status", "PAUSED"}});
  auto updated = build_goal_request(GoalTool::update, given, "w1");
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->method, GoalMethod::patch);
  EXPECT_EQ(updated->path, "/workspaces/w1/plans/p1");
  EXPECT_EQ(write_json(*updated->body), R"({"expectedVersion":3,"startDate":null,"status":"PAUSED","summary":null})");
}

}  // namespace
}  // namespace quarvel
