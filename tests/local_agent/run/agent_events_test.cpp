// The page's agent events, byte for byte.
#include "local_agent/run/agent_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

// The texts a channel was handed, as they were handed.
struct SentTexts {
  std::vector<std::string> texts;
  // A channel with id 7 that records each text it is handed and reports success.
  Channel channel() {
    return Channel(7, [this](ChannelId, std::string_view text) -> Status {
      texts.emplace_back(text);
      return {};
    });
  }
};

// On a serialization failure it records a test failure and returns "", so the comparison that
// follows fails as well.
std::string text_of(const AgentEvent& event) {
  auto text = agent_event_json_text(event);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

TEST(AgentEvents, EachVariantIsWrittenMemberByMemberInItsOrder) {
  EXPECT_EQ(text_of(AgentDone{}), R"({"type":"done"})");
  EXPECT_EQ(text_of(AgentDelta{"abc"}), R"({"type":"delta","text":"abc"})");
  // Newlines, quotes and backslashes are escaped, while the Chinese text is written as raw UTF-8.
  EXPECT_EQ(text_of(AgentDelta{"学习\n\"引号\"\\"}), "{\"type\":\"delta\",\"text\":\"学习\\n\\\"引号\\\"\\\\\"}");
  EXPECT_EQ(text_of(AgentDelta{""}), R"({"type":"delta","text":""})");

  EXPECT_EQ(text_of(AgentReview{"0d3c1a52-7c8e-4c59-9a57-3b0e0f1f2a11", "删除个人技能", "删除后无法撤销。", true,
                                nullptr, nullptr}),
            R"({"type":"review","id":"0d3c1a52-7c8e-4c59-9a57-3b0e0f1f2a11","title":"删除个人技能",)"
            R"("message":"删除后无法撤销。","destructive":true,"questions":null,"command":null})");
  // The members of the review are written in a fixed order, but a JSON value inside it has its
  // keys sorted: "b" and "a" come out as "a", then "b".
  EXPECT_EQ(text_of(AgentReview{"id", "回答问题", "", false, Json::parse(R"([{"question":"哪一个？","b":1,"a":2}])"),
                                nullptr}),
            R"({"type":"review","id":"id","title":"回答问题","message":"","destructive":false,)"
            R"("questions":[{"a":2,"b":1,"question":"哪一个？"}],"command":null})");
  EXPECT_EQ(text_of(AgentReview{"id", "运行本机命令", "", false, nullptr, Json{{"command", "ls"}}}),
            R"({"type":"review","id":"id","title":"运行本机命令","message":"","destructive":false,)"
            R"("questions":null,"command":{"command":"ls"}})");
}

TEST(AgentEvents, AToolEventFollowsTypeWithItsMembersInKeyOrder) {
  // The members are given out of order; the expected text puts "type" first and the rest in key
  // order.
  const Json event{{"status", "completed"}, {"result", {{"path", "笔记.md"}}}, {"operationId", "op"},
                   {"name", "write"}, {"contentOffset", 12}, {"at", 1735689600000}};
  EXPECT_EQ(text_of(AgentToolEvent{event}),
            R"({"type":"tool","at":1735689600000,"contentOffset":12,"name":"write","operationId":"op",)"
            R"("result":{"path":"笔记.md"},"status":"completed"})");
  // Null and an empty object both add no members beyond "type".
  EXPECT_EQ(text_of(AgentToolEvent{nullptr}), R"({"type":"tool"})") << "null adds no members";
  EXPECT_EQ(text_of(AgentToolEvent{Json::object()}), R"({"type":"tool"})");

  auto refused = agent_event_json_text(AgentToolEvent{Json::array({1})});
  EXPECT_FALSE(refused.has_value()) << "a tool event that is not an object cannot be sent";
}

TEST(AgentEvents, SendingHandsTheTextToTheChannelAndAGoneChannelEndsTheTurn) {
  SentTexts sent;
  const Channel channel = sent.channel();
  // `send_agent_event` and `serialize_agent_event` both hand the same text to the channel when it
  // succeeds.
  ASSERT_TRUE(send_agent_event(channel, AgentDelta{"a"}));
  ASSERT_TRUE(serialize_agent_event(channel, AgentDone{}));
  EXPECT_EQ(sent.texts, (std::vector<std::string>{R"({"type":"delta","text":"a"})", R"({"type":"done"})"}));

  // `serialize_agent_event` passes on the channel's own error. `send_agent_event` turns any
  // failure into the one closed-window message: the channel's failure here, or an event that
  // cannot be serialized in the call below.
  const Channel gone(8, [](ChannelId, std::string_view) -> Status { return fail("the page is gone"); });
  auto raw = serialize_agent_event(gone, AgentDone{});
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error(), "the page is gone");
  auto turned = send_agent_event(gone, AgentDone{});
  ASSERT_FALSE(turned.has_value());
  EXPECT_EQ(turned.error(), "对话窗口已关闭");
  auto unsendable = send_agent_event(channel, AgentToolEvent{Json(3)});
  ASSERT_FALSE(unsendable.has_value());
  EXPECT_EQ(unsendable.error(), "对话窗口已关闭");
}

}  // namespace
}  // namespace quarvel
