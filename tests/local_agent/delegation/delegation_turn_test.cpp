// Delegation in whole turns: local_agent_send through the command host with our harness, the
// stand-in gateway playing the model of the turn and of its sub-agents.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "local_agent/turn/turn_host_fixture.hpp"
#include "support/eventually.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

fake::GatewayReply reply_of(std::string body) {
  fake::GatewayReply reply;
  reply.body = std::move(body);
  return reply;
}

bool from_a_subagent(const Json& body) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) {
    return false;
  }
  const Json& first = body["messages"][0];
  return first.is_object() && first.value("content", Json()).is_string() &&
         first["content"].get<std::string>().starts_with("你是Quarvel的只读子智能体");
}

std::string tool_marker(const std::string& name, const Json& arguments) {
  return "[[tool:" + name + " " + arguments.dump() + "]]";
}

// The JSON of the last message when it is a tool result, else null.
Json last_tool_result(const Json& body) {
  if (!body.is_object() || !body.contains("messages") || body["messages"].empty()) return nullptr;
  const Json& last = body["messages"].back();
  if (last.value("role", "") != "tool" || !last["content"].is_string()) return nullptr;
  return Json::parse(last["content"].get<std::string>(), nullptr, false);
}

class DelegationTurn : public test::TurnHost {
 protected:
  void SetUp() override {
    test::TurnHost::SetUp();
    // After a job was started the turn's model asks for its output.
    gateway_->respond_with([](const Json& body) -> std::optional<fake::GatewayReply> {
      const Json started = last_tool_result(body);
      if (!started.is_object() || started.value("status", "") != "running" || !started.contains("job_id")) {
        return std::nullopt;
      }
      return reply_of(fake::tool_call_answer("job_output", Json{{"job_id", started["job_id"]}}.dump()));
    });
  }
};

TEST_F(DelegationTurn, ASubagentsCallsUseTheTurnsReservedKeysAndItsOutputComesBack) {
  const std::string turn = new_uuid_text();
  const int call = send("请核对 " + tool_marker("subagent", Json{{"prompt", "读一读"}, {"label", "核对"}}), turn);
  EXPECT_EQ(answer(call, std::chrono::seconds(60)), Json({{"id", call}, {"ok", nullptr}}));
  EXPECT_EQ(turn_row(turn), "completed|NULL|已完成。");

  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[1]["name"], "subagent");
  EXPECT_EQ(tools[1]["status"], "completed");
  const std::string job = tools[1]["result"]["job_id"];
  EXPECT_EQ(tools[3]["name"], "job_output");
  EXPECT_EQ(tools[3]["result"]["status"], "completed");
  EXPECT_EQ(tools[3]["result"]["id"], job);
  EXPECT_EQ(test::sql_rows(database(), "SELECT label||'|'||status FROM local_agent_jobs WHERE id='" + job + "'"),
            std::vector<std::string>{"核对|completed"});

  // Call 0 is the turn's; 1, 2 and 3 are the job's; the turn goes on with 4 and 5.
  const auto ids = model_call_ids(turn);
  ASSERT_EQ(ids.size(), 6u);
  const auto keys = idempotency_keys();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), (std::set<std::string>{ids[0], ids[1], ids[4], ids[5]}));
  const auto bodies = gateway_bodies();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const bool subagent = bodies[i]["messages"][0]["content"].get<std::string>().starts_with("你是Quarvel的只读子智能体");
    EXPECT_EQ(subagent, keys[i] == ids[1]) << i;
  }
  // The turn's later calls list the job in their system text.
  EXPECT_NE(bodies.back()["messages"][0]["content"].get<std::string>().find(
                "已有子任务：[{\"id\":\"" + job + "\",\"label\":\"核对\",\"status\":\"completed\"}]。"),
            std::string::npos);

  EXPECT_TRUE(test::eventually([&] { return harness_processes().empty() && run_folders().empty(); }));
}

TEST_F(DelegationTurn, AWorkflowScriptsTwoParallelAgentsRunAsTwoJobs) {
  const std::string turn = new_uuid_text();
  const std::string script = "const found = await parallel([() => agent('甲'), () => agent('乙', {label: '第二'})]); return found;";
  const int call = send("并行核对 " + tool_marker("workflow", Json{{"script", script}}), turn);
  EXPECT_EQ(answer(call, std::chrono::seconds(60)), Json({{"id", call}, {"ok", nullptr}}));

  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  ASSERT_EQ(tools[1]["status"], "completed") << tools[1];
  const Json value = tools[1]["result"].value("value", Json());
  ASSERT_TRUE(value.is_array()) << tools[1];
  ASSERT_EQ(value.size(), 2u);
  EXPECT_TRUE(value[0].is_string() && !value[0].get<std::string>().empty()) << value;
  EXPECT_TRUE(value[1].is_string() && !value[1].get<std::string>().empty()) << value;
  EXPECT_EQ(tools[1]["result"]["summary"], "工作流已完成，共 2 项子任务");
  EXPECT_EQ(test::sql_rows(database(), "SELECT label||'|'||status||'|'||prompt FROM local_agent_jobs ORDER BY prompt"),
            (std::vector<std::string>{"第二|completed|乙", "甲|completed|甲"}));
  // Two jobs took calls 1 to 6; the turn's answer came with call 7.
  EXPECT_EQ(model_call_ids(turn).size(), 8u);
}

// However a script changes the workflow API's globals, the parent counts the tasks: the
// workflow fails with its text and no sub-agent starts past the fourth.
TEST_F(DelegationTurn, AScriptAskingForMoreThanFourTasksIsStoppedByTheParent) {
  struct Case {
    const char* name;
    std::string script;
    const char* jobs_so_far;
  };
  const std::vector<Case> cases{
      {"six at once after resetting the count",
       "total = -10; const ps = []; for (let i = 0; i < 6; i++) ps.push(agent('t' + i)); await Promise.all(ps); return 1",
       "0"},
      {"a snapshot that always asks for one more",
       "snapshot = () => JSON.stringify({tasks: [{label: 'l', prompt: 'p'}]}); resume = () => {};"
       " await new Promise(() => {})",
       "4"},
  };
  for (const auto& c : cases) {
    const std::string turn = new_uuid_text();
    const int call = send("委派 " + tool_marker("workflow", Json{{"script", c.script}}), turn);
    EXPECT_EQ(answer(call, std::chrono::seconds(60)), Json({{"id", call}, {"ok", nullptr}})) << c.name;
    const auto tools = tool_events(call);
    ASSERT_EQ(tools.size(), 2u) << c.name;
    EXPECT_EQ(tools[1]["status"], "failed") << c.name;
    EXPECT_EQ(tools[1]["result"], Json({{"error", "工作流超出四项委派限额"}})) << c.name;
    EXPECT_EQ(test::sql_rows(database(), "SELECT count(*) FROM local_agent_jobs"),
              std::vector<std::string>{c.jobs_so_far})
        << c.name;
  }
}

// Tasks a script forged past agent() reach the delegation as written, which checks them.
TEST_F(DelegationTurn, TasksAScriptForgesAreCheckedByTheDelegation) {
  const std::string wait = " await new Promise(() => {})";
  for (const std::string& script : {"pending.push({prompt: 42, label: 'l'});" + wait,
                                    "pending.push({prompt: '字'.repeat(8001), label: 'l'});" + wait}) {
    const std::string turn = new_uuid_text();
    const int call = send("委派 " + tool_marker("workflow", Json{{"script", script}}), turn);
    EXPECT_EQ(answer(call, std::chrono::seconds(60)), Json({{"id", call}, {"ok", nullptr}})) << script;
    const auto tools = tool_events(call);
    ASSERT_EQ(tools.size(), 2u) << script;
    EXPECT_EQ(tools[1]["result"], Json({{"error", "字段 prompt 无效"}})) << script;
  }
  EXPECT_EQ(test::sql_rows(database(), "SELECT count(*) FROM local_agent_jobs"), std::vector<std::string>{"0"});
}

// The turn's 720 s on the command host's run clock.
class DelegationDeadline : public test::TurnHost {
 protected:
  DelegationDeadline() : TurnHost({"--manual-run-clock"}) {}
};

// The turn's own end at its deadline closes its signal: its job still ends as timed out, not
// as stopped.
TEST_F(DelegationDeadline, AJobRunningAtTheTurnsDeadlineFailsAsTimedOut) {
  // The sub-agent's model call stalls; the turn's starts the job, then shows a card.
  gateway_->respond_with([](const Json& body) -> std::optional<fake::GatewayReply> {
    if (!from_a_subagent(body)) return std::nullopt;
    fake::GatewayReply held = reply_of(fake::text_answer({"稍后"}));
    held.hold_after_bytes = 0;
    return held;
  });
  const Json questions = Json::array(
      {Json{{"id", "level"}, {"question", "你现在的水平？"}, {"options", Json::array({Json{{"label", "初学"}}})}}});
  script_tool_calls({{"subagent", Json{{"prompt", "读一读"}, {"label", "核对"}}},
                     {"ask_user_question", Json{{"questions", questions}}}});
  const std::string turn = new_uuid_text();
  const int call = send("请核对", turn);
  ASSERT_FALSE(wait_for_review(call).empty());
  ASSERT_TRUE(test::eventually([&] { return gateway_->holding() == 1; }, std::chrono::seconds(20)));
  const std::string job = tool_outcomes(call).at(0)["result"]["job_id"];

  auto moved = host_->answer(host_->host("advance_run_clock", Json{{"seconds", 720}}));
  ASSERT_TRUE(moved && moved->contains("ok")) << moved.value_or(Json());
  EXPECT_EQ(answer(call, std::chrono::seconds(20)), Json({{"id", call}, {"err", test::texts::kTurnTimedOut}}));
  const std::string row = "SELECT status||'|'||result FROM local_agent_jobs WHERE id='" + job + "'";
  ASSERT_TRUE(test::eventually([&] { return test::sql_rows(database(), row) != std::vector<std::string>{"running|"}; },
                               std::chrono::seconds(20)));
  EXPECT_EQ(test::sql_rows(database(), row), std::vector<std::string>{"failed|" + std::string(test::texts::kJobTimedOut)});
}

}  // namespace
}  // namespace quarvel
