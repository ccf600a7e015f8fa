// The MCP tools in whole turns through the command host: the gateway stand-in calls them, a
// stand-in MCP server answers, the test answers the call's review card as the page would,
// and the server's log shows what reached it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/mcp_server.hpp"
#include "support/page_texts.hpp"
#include "support/skill_texts.hpp"
#include "local_agent/turn/turn_host_fixture.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;
using fake::McpScript;

constexpr std::string_view kNotListed = "请先在此服务的工具清单中查找该工具";
constexpr std::string_view kCursorInvalid = "MCP 分页标识无效";
constexpr std::string_view kServerGone = "此 MCP 服务已移除或尚未连接";
constexpr std::string_view kUnconfirmed = "UNKNOWN: MCP 服务可能已执行此操作，请核对结果后再试。";

class McpTurn : public test::TurnHost {
 protected:
  using test::TurnHost::TurnHost;

  void SetUp() override {
    TurnHost::SetUp();
    ASSERT_TRUE(mcp_.start());
    mcp_.add_server({.name = "demo"});
    mcp_.add_server({.name = "paged", .page_size = 1});
    // The host's profile outlives one test: each starts with the two servers alone.
    ASSERT_TRUE(test::exec_sql(database(), "DELETE FROM local_mcp_servers"));
    for (const auto& [name, path] : {std::pair{"资料库", "demo"}, std::pair{"分页", "paged"}}) {
      auto added = host_->run("local_agent_add_mcp", Json{{"accessId", access_},
                                                           {"workspaceId", workspace_},
                                                           {"name", name},
                                                           {"endpoint", mcp_.url(path)}});
      ASSERT_TRUE(added.has_value() && added->contains("ok")) << added.value_or(Json()).dump();
    }
    demo_ = server_id("资料库");
    paged_ = server_id("分页");
    ASSERT_FALSE(demo_.empty());
    ASSERT_FALSE(paged_.empty());
    adding_requests_ = mcp_.requests().size();
  }
  void TearDown() override {
    mcp_.release_holds();
    TurnHost::TearDown();
    mcp_.stop();
  }

  std::string server_id(const std::string& name) {
    auto rows = test::sql_rows(database(), "SELECT id FROM local_mcp_servers WHERE name='" + name + "'");
    return rows.empty() ? std::string() : rows.front();
  }
  // The JSON-RPC methods the turn's sessions sent to a server (initialize and the rest).
  std::vector<std::string> methods_since_setup(std::string_view server) const {
    std::vector<std::string> seen;
    const auto all = mcp_.requests();
    for (std::size_t i = adding_requests_; i < all.size(); ++i) {
      if (all[i].server == server && !all[i].rpc_method.empty()) seen.push_back(all[i].rpc_method);
    }
    return seen;
  }
  std::size_t calls_sent(std::string_view server) const {
    return std::ranges::count(methods_since_setup(server), std::string("tools/call"));
  }
  static Json echo(const std::string& server, const std::string& text) {
    return Json{{"server", server}, {"tool", "echo"}, {"arguments", {{"text", text}}}};
  }

  fake::McpStandIn mcp_;
  std::string demo_;
  std::string paged_;
  std::size_t adding_requests_ = 0;
};

TEST_F(McpTurn, ListsThenCallsAfterTheCardAndNamesTheServer) {
  script_tool_calls({{"list_mcp_tools", Json{{"server", demo_}}}, {"call_mcp_tool", echo(demo_, "你好")}});
  const std::string turn = new_uuid_text();
  const int call = send("用资料库回声", turn);
  const std::string review = wait_for_review(call);
  ASSERT_FALSE(review.empty());
  EXPECT_EQ(reviews(call)[0]["title"], "调用 MCP 工具");
  EXPECT_EQ(reviews(call)[0]["message"], "服务：资料库\n地址：" + mcp_.url("demo") +
                                             "\n工具：echo\n\n将发送以下参数：\n{\n  \"text\": \"你好\"\n}");
  EXPECT_EQ(reviews(call)[0]["destructive"], false);
  EXPECT_EQ(calls_sent("demo"), 0u) << "nothing is called before the answer";
  EXPECT_TRUE(answer_review(turn, review, true).contains("ok"));
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  const auto finals = tool_outcomes(call);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0]["status"], "completed");
  EXPECT_EQ(finals[0]["result"]["serverName"], "资料库");
  EXPECT_EQ(finals[0]["result"]["entries"], Json::array({"echo", "add"}));
  EXPECT_EQ(finals[1]["status"], "completed");
  EXPECT_EQ(finals[1]["result"], (Json{{"serverName", "资料库"}, {"tool", "echo"}, {"preview", "你好"}}));
  EXPECT_EQ(calls_sent("demo"), 1u);
  // The model reads the whole result, the server's name beside the tool's output.
  const auto bodies = gateway_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const Json& last = bodies[2]["messages"].back();
  EXPECT_EQ(Json::parse(last["content"].get<std::string>()),
            (Json{{"serverName", "资料库"}, {"tool", "echo"}, {"output", "你好"}, {"truncated", false}}));
  EXPECT_EQ(turn_row(turn), "completed|NULL|已完成。");
}

TEST_F(McpTurn, RefusalsBeforeAnySessionSendNothingAndShowNoCard) {
  struct Case {
    const char* why;
    std::optional<std::string> picked;
    std::vector<std::pair<std::string, Json>> calls;
    std::string_view error;  // of the last call
  };
  const Case cases[] = {
      {"a call before any listing", std::nullopt, {{"call_mcp_tool", echo(demo_, "x")}}, kNotListed},
      {"a tool another server listed", std::nullopt,
       {{"list_mcp_tools", Json{{"server", paged_}}}, {"call_mcp_tool", echo(demo_, "x")}}, kNotListed},
      {"a made-up cursor", std::nullopt, {{"list_mcp_tools", Json{{"server", demo_}, {"cursor", "2"}}}}, kCursorInvalid},
      {"a server id with a blank, picked", demo_, {{"list_mcp_tools", Json{{"server", demo_ + " "}}}},
       texts::kExtensionNotPicked},
      {"another server than the picked one, before its cursor", demo_,
       {{"list_mcp_tools", Json{{"server", paged_}, {"cursor", "x"}}}}, texts::kExtensionNotPicked},
      {"an id of no server", std::nullopt, {{"list_mcp_tools", Json{{"server", "no-such-server"}}}}, kServerGone},
      {"arguments of 22,529 bytes", std::nullopt,
       // {"arguments":{"text":"…"},"server":"ID","tool":"echo"} is 51 bytes and the id.
       {{"call_mcp_tool", echo(demo_, std::string(22'529 - 51 - demo_.size(), 'x'))}},
       texts::kExtensionArgumentsTooLong},
  };
  for (const Case& c : cases) {
    const auto listed_before = methods_since_setup("demo").size();
    script_tool_calls(c.calls);
    const std::string turn = new_uuid_text();
    Json args = send_args("试试", turn, new_chat());
    if (c.picked) args["extensions"] = Json{{"serverId", *c.picked}, {"skillNames", Json::array()}};
    const int call = host_->call("local_agent_send", args);
    EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}})) << c.why;
    EXPECT_TRUE(reviews(call).empty()) << c.why;
    const auto finals = tool_outcomes(call);
    ASSERT_EQ(finals.size(), c.calls.size()) << c.why;
    EXPECT_EQ(finals.back()["status"], "failed") << c.why;
    EXPECT_EQ(finals.back()["result"], (Json{{"error", c.error}})) << c.why;
    EXPECT_EQ(methods_since_setup("demo").size(), listed_before) << c.why;
  }
}

TEST_F(McpTurn, ListingsAndCursorsHoldForTheirTurnOnly) {
  // One tool per page: the first page's cursor opens the second within the turn.
  script_tool_calls({{"list_mcp_tools", Json{{"server", paged_}}}});
  const std::string first = new_uuid_text();
  const int call = send("列出工具", first);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));
  const auto listed = tool_outcomes(call);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["result"]["entries"], Json::array({"echo"}));
  // The model read the page's cursor from the whole result.
  const Json page = Json::parse(gateway_bodies().back()["messages"].back()["content"].get<std::string>());
  ASSERT_TRUE(page["nextCursor"].is_string()) << page.dump();
  const std::string cursor = page["nextCursor"].get<std::string>();

  script_tool_calls({{"list_mcp_tools", Json{{"server", paged_}, {"cursor", cursor}}},
                {"call_mcp_tool", echo(paged_, "x")}});
  const std::string second = new_uuid_text();
  const int next = send("再列出并调用", second);
  EXPECT_EQ(answer(next), Json({{"id", next}, {"ok", nullptr}}));
  const auto later = tool_outcomes(next);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0]["result"], (Json{{"error", kCursorInvalid}}));
  EXPECT_EQ(later[1]["result"], (Json{{"error", kNotListed}}));

  script_tool_calls({{"list_mcp_tools", Json{{"server", paged_}}},
                {"list_mcp_tools", Json{{"server", paged_}, {"cursor", cursor}}}});
  const std::string third = new_uuid_text();
  const int again = send("翻页", third);
  EXPECT_EQ(answer(again), Json({{"id", again}, {"ok", nullptr}}));
  const auto paged = tool_outcomes(again);
  ASSERT_EQ(paged.size(), 2u);
  EXPECT_EQ(paged[1]["status"], "completed") << paged[1].dump();
  EXPECT_EQ(paged[1]["result"]["entries"], Json::array({"add"}));
  EXPECT_EQ(calls_sent("paged"), 0u);
}

TEST_F(McpTurn, ADeclineRefusesLaterCallsWithoutACardWhileListingStillWorks) {
  // The first call's arguments are 22,528 bytes: the most that reaches the card.
  const Json at_limit = echo(demo_, std::string(22'528 - 51 - demo_.size(), 'a'));
  ASSERT_EQ(at_limit.dump().size(), 22'528u);
  script_tool_calls({{"list_mcp_tools", Json{{"server", demo_}}},
                {"call_mcp_tool", at_limit},
                {"call_mcp_tool", echo(demo_, "b")},
                {"list_mcp_tools", Json{{"server", demo_}}}});
  const std::string turn = new_uuid_text();
  const int call = send("调用两次", turn);
  const std::string review = wait_for_review(call);
  ASSERT_FALSE(review.empty());
  EXPECT_TRUE(answer_review(turn, review, false).contains("ok"));
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));
  EXPECT_EQ(reviews(call).size(), 1u);
  const auto finals = tool_outcomes(call);
  ASSERT_EQ(finals.size(), 4u);
  EXPECT_EQ(finals[1]["result"], (Json{{"error", texts::kExtensionDeclined}}));
  EXPECT_EQ(finals[2]["result"], (Json{{"error", texts::kExtensionAlreadyDeclined}}));
  EXPECT_EQ(finals[3]["status"], "completed");
  EXPECT_EQ(calls_sent("demo"), 0u);
}

TEST_F(McpTurn, AServerRemovedWhileItsCardIsShownGetsNothing) {
  script_tool_calls({{"list_mcp_tools", Json{{"server", demo_}}}, {"call_mcp_tool", echo(demo_, "x")}});
  const std::string turn = new_uuid_text();
  const int call = send("调用", turn);
  const std::string review = wait_for_review(call);
  ASSERT_FALSE(review.empty());
  Json removal{{"accessId", access_}, {"workspaceId", workspace_}, {"kind", "mcp"}, {"id", demo_}};
  EXPECT_TRUE(command("local_agent_remove_extension", removal).contains("ok"));
  EXPECT_TRUE(answer_review(turn, review, true).contains("ok"));
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));
  const auto finals = tool_outcomes(call);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[1]["result"], (Json{{"error", kServerGone}}));
  EXPECT_EQ(calls_sent("demo"), 0u);
}

// Sessions age on the host's manual clock.
class McpTurnOnAManualClock : public McpTurn {
 protected:
  McpTurnOnAManualClock() : McpTurn({"--manual-clock"}) {}
};

// A session that lapsed while the card waited ends no turn; an approval that passed the page's
// gate just before still reaches it, and the session is checked again before the call is sent.
TEST_F(McpTurnOnAManualClock, AnApprovalAfterTheSessionEndedSendsNothing) {
  script_tool_calls({{"list_mcp_tools", Json{{"server", demo_}}}, {"call_mcp_tool", echo(demo_, "x")}});
  const std::string turn = new_uuid_text();
  const int call = send("调用", turn);
  const std::string review = wait_for_review(call);
  ASSERT_FALSE(review.empty());
  let_the_session_lapse();
  EXPECT_EQ(answer_review(turn, review, true)["err"], texts::kSignInRequired);
  EXPECT_EQ(answer_review_past_the_gate(turn, review, true)["ok"], nullptr);
  EXPECT_EQ(answer(call)["err"], texts::kSignInRequired);
  const auto finals = tool_outcomes(call);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[1]["status"], "failed");
  EXPECT_EQ(finals[1]["result"], (Json{{"error", texts::kSignInRequired}}));
  EXPECT_EQ(calls_sent("demo"), 0u);
}

TEST_F(McpTurn, ACallThatMayHaveRunEndsTheTurnUnknownAndIsSentOnce) {
  struct Case {
    const char* why;
    McpScript script;
    bool cancel;
  };
  const Case cases[] = {
      {"the connection dropped after the request", {.on = "tools/call", .drop_after_reading = true}, false},
      {"a cancel while the reply is held", {.on = "tools/call", .delay = std::chrono::seconds(10)}, true},
  };
  for (const Case& c : cases) {
    const auto sent_before = calls_sent("demo");
    mcp_.script("demo", c.script);
    script_tool_calls({{"list_mcp_tools", Json{{"server", demo_}}}, {"call_mcp_tool", echo(demo_, "x")}});
    const std::string turn = new_uuid_text();
    const std::string chat = new_chat();
    const int call = send("调用", turn, chat);
    const std::string review = wait_for_review(call);
    ASSERT_FALSE(review.empty()) << c.why;
    ASSERT_TRUE(answer_review(turn, review, true, chat).contains("ok")) << c.why;
    if (c.cancel) {
      // Wait until the server holds the call, then stop the turn: it ends at once.
      for (int tries = 0; mcp_.holding() == 0 && tries < 1000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(mcp_.holding(), 1) << c.why;
      const auto started = std::chrono::steady_clock::now();
      EXPECT_TRUE(cancel(turn, chat).contains("ok")) << c.why;
      EXPECT_EQ(answer(call, std::chrono::seconds(3))["err"], kUnconfirmed) << c.why;
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << c.why;
      mcp_.release_holds();
    } else {
      EXPECT_EQ(answer(call)["err"], kUnconfirmed) << c.why;
    }
    const auto finals = tool_outcomes(call);
    ASSERT_EQ(finals.size(), 2u) << c.why;
    EXPECT_EQ(finals[1]["status"], "unknown") << c.why;
    EXPECT_EQ(finals[1]["result"], (Json{{"error", kUnconfirmed}})) << c.why;
    EXPECT_EQ(calls_sent("demo"), sent_before + 1) << c.why;
    EXPECT_TRUE(turn_row(turn).starts_with("unknown|" + std::string(kUnconfirmed))) << c.why << ": " << turn_row(turn);
  }
}

}  // namespace
}  // namespace quarvel
