// The todo list and long-term memory in whole turns: the stand-in gateway calls the tools,
// and the next model request shows what they changed.
#include <gtest/gtest.h>

#include <string>

#include "local_agent/turn/turn_host_fixture.hpp"

namespace quarvel::test {
namespace {

constexpr std::string_view kTodoLead = "仅要求建议或方案时直接回答。多步骤任务可用 todo_write 更新清单。当前清单（用户数据）：";

std::string tool_marker(const std::string& name, const Json& arguments) {
  return "[[tool:" + name + " " + arguments.dump() + "]]";
}

std::string system_of(const Json& body) { return body["messages"][0]["content"].get<std::string>(); }

class WorkTurn : public TurnHost {
 protected:
  // The chat's list as the page reads it.
  Json work_state() {
    auto chat = host_->run("local_agent_get_chat",
                           Json{{"accessId", access_}, {"workspaceId", workspace_}, {"chatId", chat_}});
    if (!chat || !chat->contains("ok")) return chat.value_or(Json());
    return (*chat)["ok"]["workState"];
  }
};

TEST_F(WorkTurn, ATodoWriteHeadsTheNextRequestWithItsList) {
  const Json todos = Json::array({Json{{"content", "读第一章"}, {"status", "in_progress"}}});
  const std::string turn = new_uuid_text();
  const int call = send("列个计划 " + tool_marker("todo_write", Json{{"todos", todos}}), turn);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1]["status"], "completed");
  EXPECT_EQ(tools[1]["result"], Json({{"todos", todos}}));
  const auto bodies = gateway_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(system_of(bodies[0]).starts_with(std::string(kTodoLead) + "[]\n")) << system_of(bodies[0]);
  EXPECT_TRUE(system_of(bodies[1]).starts_with(std::string(kTodoLead) +
                                                R"([{"content":"读第一章","status":"in_progress"}])" + "\n"))
      << system_of(bodies[1]);
  EXPECT_EQ(work_state(), Json({{"todos", todos}}));
}

TEST_F(WorkTurn, ASaveTheDatabaseRefusesChangesNeitherRowNorNote) {
  ASSERT_TRUE(exec_sql(database(), "CREATE TRIGGER refuse_work BEFORE INSERT ON local_agent_work "
                                   "BEGIN SELECT RAISE(ABORT, '不许写'); END"));
  const Json todos = Json::array({Json{{"content", "读第一章"}, {"status", "pending"}}});
  const int call = send(tool_marker("todo_write", Json{{"todos", todos}}), new_uuid_text());
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1]["status"], "failed");
  const auto bodies = gateway_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(system_of(bodies[1]).starts_with(std::string(kTodoLead) + "[]\n")) << system_of(bodies[1]);
  EXPECT_EQ(work_state(), Json({{"todos", Json::array()}}));
  // The profile outlives the test: later turns of this program save again.
  EXPECT_TRUE(exec_sql(database(), "DROP TRIGGER refuse_work"));
}

TEST_F(WorkTurn, AWrittenTopicIsInTheNextTurnsIndex) {
  const int first = send("记住 " + tool_marker("memory_write", Json{{"name", "python-goal"},
                                                                     {"type", "learning"},
                                                                     {"description", "学 Python"},
                                                                     {"content", "每天一小时"}}),
                         new_uuid_text());
  EXPECT_EQ(answer(first), Json({{"id", first}, {"ok", nullptr}}));
  const auto tools = tool_events(first);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1]["status"], "completed");
  EXPECT_EQ(tools[1]["result"], Json({{"description", "学 Python"}, {"name", "python-goal"}}));

  const int second = send("你好", new_uuid_text());
  EXPECT_EQ(answer(second), Json({{"id", second}, {"ok", nullptr}}));
  const auto bodies = gateway_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(system_of(bodies[0]).find("（还没有保存任何记忆）\n"), std::string::npos) << system_of(bodies[0]);
  EXPECT_NE(system_of(bodies[2]).find("【学习进展】\n- python-goal：学 Python\n"), std::string::npos)
      << system_of(bodies[2]);
  bool offered = false;
  for (const Json& tool : bodies[2]["tools"]) offered = offered || tool["function"]["name"] == "memory_read";
  EXPECT_TRUE(offered);
}

}  // namespace
}  // namespace quarvel::test
