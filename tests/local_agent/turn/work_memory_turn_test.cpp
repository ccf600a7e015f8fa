// The todo list, questions to the user and long-term memory in whole turns: the stand-in
// gateway calls the tools, and the next model request shows what they changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

const Json kQuestions = Json::array(
    {Json{{"id", "level"}, {"question", "你现在的水平？"}, {"options", Json::array({Json{{"label", "初学"}}, Json{{"label", "熟练"}}})}}});

class QuestionTurn : public WorkTurn {
 protected:
  // Starts a turn whose model asks kQuestions, waits for the card and returns its raw text
  // with its id written as "ID"; the card's id in `review_id`.
  std::string card_of(int call, std::string& review_id) {
    if (!wait_for_event(call, "review")) return "no card";
    for (const std::string& text : host_->channel_texts(call)) {
      Json event = Json::parse(text, nullptr, false);
      if (event.value("type", "") != "review") continue;
      review_id = event["id"].get<std::string>();
      std::string shown = text;
      shown.replace(shown.find(review_id), review_id.size(), "ID");
      return shown;
    }
    return "no card";
  }
  Json answer_card(const std::string& turn, const std::string& review_id, bool approved, const Json& answers) {
    Json args = key(turn);
    args["reviewId"] = review_id;
    args["approved"] = approved;
    if (!answers.is_null()) args["answers"] = answers;
    return host_->run("local_agent_answer_review", args).value_or(Json{{"err", "no answer in time"}});
  }
};

constexpr std::string_view kCard =
    R"({"type":"review","id":"ID","title":"回答问题","message":"","destructive":false,)"
    R"("questions":[{"id":"level","options":[{"label":"初学"},{"label":"熟练"}],"question":"你现在的水平？"}],)"
    R"("command":null})";

// The card shows the questions as the model sent them; what the user does with it is the
// tool's outcome and what the model reads next.
TEST_F(QuestionTurn, TheUsersAnswerOrRefusalReachesTheModel) {
  struct Case {
    const char* name;
    bool approved;
    Json answers;
    const char* status;
    Json result;
  };
  const Json answers = Json::array({Json{{"id", "level"}, {"answer", "初学"}}});
  const std::vector<Case> cases = {
      {"answered", true, answers, "completed",
       Json{{"answers", Json::array({Json{{"answer", "初学"}, {"id", "level"}}})}, {"summary", "已回答 1 个问题"}}},
      {"declined", false, nullptr, "failed", Json{{"error", "用户取消了本次提问，请等待用户继续。"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t requests = gateway_bodies().size();
    const std::string turn = new_uuid_text();
    const int call = send("问我 " + tool_marker("ask_user_question", Json{{"questions", kQuestions}}), turn);
    std::string review_id;
    EXPECT_EQ(card_of(call, review_id), kCard);
    const Json answered = answer_card(turn, review_id, c.approved, c.answers);
    EXPECT_TRUE(answered.contains("ok") && answered["ok"].is_null()) << answered;
    EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

    const auto tools = tool_events(call);
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]["name"], "ask_user_question");
    EXPECT_EQ(tools[1]["status"], c.status);
    EXPECT_EQ(tools[1]["result"], c.result);
    const auto bodies = gateway_bodies();
    ASSERT_EQ(bodies.size(), requests + 2);
    EXPECT_EQ(Json::parse(last_tool_content(bodies.back()), nullptr, false), c.result);
  }
}

TEST_F(QuestionTurn, ACancelWhileTheCardWaitsEndsTheTurn) {
  const std::string turn = new_uuid_text();
  const int call = send("问我 " + tool_marker("ask_user_question", Json{{"questions", kQuestions}}), turn);
  std::string review_id;
  ASSERT_EQ(card_of(call, review_id), kCard);
  EXPECT_EQ(cancel(turn)["ok"], nullptr);
  EXPECT_EQ(answer(call)["err"], "已停止本轮对话");

  EXPECT_EQ(turn_row(turn), "cancelled|已停止本轮对话|");
  const auto stored = stored_tool_events(turn);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1]["status"], "failed");
  EXPECT_EQ(gateway_->requests().size(), 1u) << "the model is not asked again";
  const Json late = answer_card(turn, review_id, true, Json::array({Json{{"id", "level"}, {"answer", "初学"}}}));
  EXPECT_EQ(late.value("err", Json()), "这次操作确认已失效") << late;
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
