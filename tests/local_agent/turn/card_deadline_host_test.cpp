// A turn that waits on a card when its 720 s run out, on the command host's run clock: the
// card's wait ends with the run's text as on the real clock, and the turn with it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "local_agent/turn/turn_host_fixture.hpp"
#include "services/mcp_server.hpp"
#include "support/eventually.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;

constexpr std::string_view kMcpUnconfirmed = "UNKNOWN: MCP 服务可能已执行此操作，请核对结果后再试。";

class CardDeadline : public test::TurnHost {
 protected:
  CardDeadline() : TurnHost({"--manual-run-clock"}) {}

  void SetUp() override {
    TurnHost::SetUp();
    ASSERT_TRUE(mcp_.start());
    mcp_.add_server({.name = "demo"});
    ASSERT_TRUE(test::exec_sql(database(), "DELETE FROM local_mcp_servers"));
    auto added = host_->run("local_agent_add_mcp", Json{{"accessId", access_},
                                                         {"workspaceId", workspace_},
                                                         {"name", "资料库"},
                                                         {"endpoint", mcp_.url("demo")}});
    ASSERT_TRUE(added.has_value() && added->contains("ok")) << added.value_or(Json()).dump();
    const auto ids = test::sql_rows(database(), "SELECT id FROM local_mcp_servers");
    ASSERT_EQ(ids.size(), 1u);
    server_ = ids.front();
  }
  void TearDown() override {
    mcp_.release_holds();
    TurnHost::TearDown();
    mcp_.stop();
  }

  // Starts a turn in a new chat whose model makes these calls, and waits for the card of the
  // last one: the send's line id, the card's id in `review` (empty when none came).
  int send_until_card(const std::vector<std::pair<std::string, Json>>& calls, const std::string& turn,
                      std::string& review) {
    chat_ = new_chat();
    script_tool_calls(calls);
    const int call = send("帮我看看", turn);
    review = wait_for_review(call);
    return call;
  }
  Json advance_run_clock(int seconds) {
    return host_->answer(host_->host("advance_run_clock", Json{{"seconds", seconds}})).value_or(Json());
  }

  fake::McpStandIn mcp_;
  std::string server_;
};

TEST_F(CardDeadline, EveryCardsWaitEndsAtTheTurnsDeadline) {
  const Json questions = Json::array(
      {Json{{"id", "level"}, {"question", "你现在的水平？"}, {"options", Json::array({Json{{"label", "初学"}}})}}});
  struct Case {
    const char* title;
    std::vector<std::pair<std::string, Json>> calls;  // the last one shows the card
  };
  const Case cases[] = {
      {"运行本机命令", {{"exec_command", Json{{"command", "echo ran"}}}}},
      {"调用 MCP 工具",
       {{"list_mcp_tools", Json{{"server", server_}}},
        {"call_mcp_tool", Json{{"server", server_}, {"tool", "echo"}, {"arguments", {{"text", "你好"}}}}}}},
      {"创建学习目标",
       {{"create_goal", Json{{"title", "雅思 7 分"}, {"weeklyMinutes", 180}, {"milestones", Json::array()}}}}},
      {"确认定时任务",
       {{"schedule_create", Json{{"prompt", "复习"}, {"at", "2099-01-01T09:00:00+08:00"}, {"repeat", "once"}}}}},
      {"回答问题", {{"ask_user_question", Json{{"questions", questions}}}}},
      {"保存个人技能",
       {{"create_skill", Json{{"name", "essay"}, {"description", "写作文时用"}, {"instructions", "1. 列提纲"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string turn = new_uuid_text();
    std::string review;
    const int call = send_until_card(c.calls, turn, review);
    ASSERT_FALSE(review.empty());
    EXPECT_EQ(reviews(call)[0]["title"], c.title);

    // Each turn's 720 s start at its own registration, after the earlier moves.
    ASSERT_TRUE(advance_run_clock(719).contains("ok"));
    ASSERT_TRUE(advance_run_clock(1).contains("ok"));
    EXPECT_EQ(answer(call, std::chrono::seconds(20)), Json({{"id", call}, {"err", texts::kTurnTimedOut}}));

    const auto finals = tool_outcomes(call);
    ASSERT_EQ(finals.size(), c.calls.size());
    EXPECT_EQ(finals.back()["status"], "failed");
    EXPECT_EQ(finals.back()["result"], Json({{"error", texts::kTurnTimedOut}}));
    EXPECT_EQ(turn_row(turn), "failed|" + std::string(texts::kTurnTimedOut) + "|");
    // The run is gone: a late answer finds no card to answer.
    EXPECT_EQ(answer_review(turn, review, true)["err"], "这次操作确认已失效");
  }
  EXPECT_TRUE(harness_processes().empty());
  for (const auto& request : mcp_.requests()) EXPECT_NE(request.rpc_method, "tools/call");
}

// Past an approved card, the work's own waits end at the deadline too: a terminal command
// that runs, an MCP call whose answer is awaited.
TEST_F(CardDeadline, TheApprovedWorkStopsAtTheTurnsDeadline) {
  const std::filesystem::path ran = std::filesystem::path(std::getenv("HOME")) / ("ran-" + new_uuid_text());
  const std::string command = "touch '" + ran.string() + "'; sleep 60; echo late";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Json>> calls;
    std::function<bool()> waiting;  // the approved work has begun to wait
    Json answer;                    // the send's
    Json result;                    // the last tool's
  };
  const Case cases[] = {
      {"a terminal command", {{"exec_command", Json{{"command", command}}}},
       [&] { return std::filesystem::exists(ran); }, Json{{"err", texts::kTurnTimedOut}},
       Json{{"error", texts::kTurnTimedOut}}},
      {"an MCP call",
       {{"list_mcp_tools", Json{{"server", server_}}},
        {"call_mcp_tool", Json{{"server", server_}, {"tool", "echo"}, {"arguments", {{"text", "你好"}}}}}},
       [&] { return mcp_.holding() == 1; }, Json{{"err", kMcpUnconfirmed}}, Json{{"error", kMcpUnconfirmed}}},
  };
  mcp_.script("demo", fake::McpScript{.on = "tools/call", .delay = std::chrono::seconds(10)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string turn = new_uuid_text();
    std::string review;
    const int call = send_until_card(c.calls, turn, review);
    ASSERT_FALSE(review.empty());
    ASSERT_TRUE(answer_review(turn, review, true).contains("ok"));
    ASSERT_TRUE(test::eventually(c.waiting, std::chrono::seconds(10)));

    ASSERT_TRUE(advance_run_clock(720).contains("ok"));
    Json expected = c.answer;
    expected["id"] = call;
    EXPECT_EQ(answer(call, std::chrono::seconds(5)), expected) << "before the work's own limit";
    const auto finals = tool_outcomes(call);
    ASSERT_EQ(finals.size(), c.calls.size());
    EXPECT_EQ(finals.back()["result"], c.result);
  }
  mcp_.release_holds();
}

}  // namespace
}  // namespace quarvel
