// Folding an over-long history before a model call: the thresholds, what is never folded, the
// budget's floor and ceiling, and the digest.
#include "local_agent/gateway/history_folding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_agent/gateway/request_body.hpp"
#include "local_agent/gateway/summary_messages.hpp"

namespace quarvel {
namespace {

// Content is `bytes` copies of one ASCII character, so message_size counts exactly `bytes` for it.
Json message(const char* role, std::size_t bytes, char fill = 'x') {
  return Json{{"role", role}, {"content", std::string(bytes, fill)}};
}

// Builds a streaming request body with usage reporting; only "messages" (and "tools" in one test)
// vary between the folding cases.
Json body_of(Json messages) {
  return Json{{"model", "quarvel-sabrel"},
              {"stream", true},
              {"stream_options", {{"include_usage", true}}},
              {"messages", std::move(messages)}};
}

// `count` messages: system, then users and assistants by turns, the last a user; the
// contents add up to `bytes`, all of them in message 1.
Json history(std::size_t count, std::size_t bytes) {
  // The system message starts empty, so with count 256 and bytes 196,608 all contents add up to
  // exactly 196,608 bytes.
  Json messages = Json::array({message("system", 0)});
  // Fills indices 1 to count-2: for count 256 that is 254 messages, user first, so index 254 is an
  // assistant and the final user keeps the turns alternating.
  for (std::size_t i = 1; i + 1 < count; ++i) messages.push_back(message(i % 2 == 1 ? "user" : "assistant", 0));
  messages.push_back(message("user", 0));
  // One message carries the whole size, and every other message adds zero bytes.
  messages[1]["content"] = std::string(bytes, 'x');
  return messages;
}

// Role names in order, so a folded history's shape is checked in one comparison.
std::vector<std::string> roles(const Json& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m["role"]);
  return out;
}

// Sizes are UTF-8 bytes: "学习" is two three-byte characters (6), and "ab" plus "思考" gives 8. Only
// string "text" parts count ("abc" + "de" = 5), and only string tool-call arguments count
// ("{\"a\":1}" is 7); names are skipped.
TEST(MessageSize, CountsContentArgumentsAndReasoning) {
  struct Case {
    const char* name;
    Json message;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"string content", Json{{"role", "user"}, {"content", "学习"}}, 6},
      {"content parts",
       Json{{"content", Json::array({{{"type", "text"}, {"text", "abc"}},
                                     {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}},
                                     {{"text", 5}},
                                     {{"text", "de"}}})}},
       5},
      {"tool call arguments",
       Json{{"content", nullptr},
            {"tool_calls", Json::array({{{"function", {{"name", "read"}, {"arguments", "{\"a\":1}"}}}},
                                        {{"function", {{"arguments", 7}}}},
                                        "odd"})}},
       7},
      {"reasoning", Json{{"content", "ab"}, {"reasoning_content", "思考"}}, 8},
      {"wrong types count nothing", Json{{"content", 12}, {"tool_calls", "x"}, {"reasoning_content", true}}, 0},
      {"not an object", Json::array({"content"}), 0},
  };
  // The case name goes into the failure message to identify the row.
  for (const auto& c : cases) EXPECT_EQ(message_size(c.message), c.size) << c.name;
}

TEST(SummaryMessages, ThePairGoesRightAfterTheSystemMessage) {
  Json messages = Json::array({message("system", 1), message("user", 2)});
  // The history grows by two: a user placeholder, then an assistant message with a fixed lead, a
  // newline and the given digest.
  insert_summary_messages(messages, "摘要");
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], (Json{{"role", "user"}, {"content", "（此前的对话记录）"}}));
  EXPECT_EQ(messages[2], (Json{{"role", "assistant"}, {"content", "此前对话的摘要，供继续当前问题时参考：\n摘要"}}));
  // The original user message moves from index 1 to index 3 unchanged.
  EXPECT_EQ(messages[3], message("user", 2));
}

TEST(HistoryFolding, FoldsOnlyPastTheThresholds) {
  struct Case {
    const char* name;
    Json body;
    bool folded;
  };
  // 196,606 content bytes plus the two bytes of "[]" reach exactly 196,608, so the serialized
  // tools count toward the size.
  Json with_tools = body_of(history(256, 196'608 - 2));
  with_tools["tools"] = Json::array();  // "[]": two bytes
  Json tools_over = body_of(history(256, 196'608 - 1));
  tools_over["tools"] = Json::array();
  // Folding starts only above 196,608 bytes or above 256 messages; reaching either value exactly
  // folds nothing.
  const std::vector<Case> cases = {
      {"196,608 bytes in 256 messages", body_of(history(256, 196'608)), false},
      {"196,609 bytes", body_of(history(256, 196'609)), true},
      {"257 messages", body_of(history(257, 10)), true},
      {"the tools text counts", with_tools, false},
      {"the tools text counts, one byte over", tools_over, true},
  };
  for (const auto& c : cases) {
    Json body = c.body;
    fold_history(body);
    // Compares whole bodies, so a body at the threshold must come back entirely unchanged.
    EXPECT_EQ(body != c.body, c.folded) << c.name;
    if (c.folded) {
      EXPECT_EQ(body["messages"][1]["content"], "（此前的对话记录）") << c.name;
      // A folded history never has more than 256 messages.
      EXPECT_LE(body["messages"].size(), 256u) << c.name;
    }
  }
}

TEST(HistoryFolding, NothingIsFoldedWithoutASystemMessageOrALaterUserMessage) {
  // Each history has 301 messages. One lacks a leading system message, one has no user message
  // after index 0, and one has no user message at all.
  Json no_system = history(300, 10);
  no_system[0]["role"] = "assistant";
  Json only_first_user = Json::array({message("user", 10)});
  for (int i = 0; i < 300; ++i) only_first_user.push_back(message("assistant", 10));
  Json no_user = Json::array({message("system", 10)});
  for (int i = 0; i < 300; ++i) no_user.push_back(message("assistant", 10));

  for (const Json& messages : {no_system, only_first_user, no_user}) {
    Json body = body_of(messages);
    fold_history(body);
    EXPECT_EQ(body["messages"], messages);
    // With the history left as is, preparation refuses the body for its message count.
    auto prepared = prepare_model_request_body(body, {}, false);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), "本轮模型请求格式或上下文长度无效") << "more than 256 messages stay refused";
  }
}

TEST(HistoryFolding, TheLastUserMessageStaysAndLaterRoundsFold) {
  Json read_call = message("assistant", 0);
  read_call["tool_calls"] = Json::array({{{"id", "c1"},
                                          {"type", "function"},
                                          {"function", {{"name", "read"}, {"arguments", std::string(70'000, 'a')}}}}});
  // Contents and arguments total 330,030 bytes. The budget is 10 + 10 + 8,320 = 8,340, so the
  // 210,000-byte tool round after the last user message cannot stay.
  Json messages = Json::array({message("system", 10), message("user", 60'000, 'u'), message("assistant", 60'000, 'v'),
                               message("user", 10, 'L'), read_call, message("tool", 70'000, 't'),
                               message("tool", 70'000, 't'), message("assistant", 10, 'z')});
  Json body = body_of(messages);
  fold_history(body);
  const Json& folded = body["messages"];
  // The tool round is folded with the earlier turns; only the final 10-byte answer is kept after
  // the last user message.
  EXPECT_EQ(roles(folded), (std::vector<std::string>{"system", "user", "assistant", "user", "assistant"}));
  EXPECT_EQ(folded[0], messages[0]);
  EXPECT_EQ(folded[3], messages[3]) << "the last user message";
  EXPECT_EQ(folded[4], messages[7]);
  const std::string digest = folded[2]["content"];
  EXPECT_NE(digest.find("\nuser: uuu"), std::string::npos);
  // The call shows up after the assistant's empty content as its name and arguments in brackets,
  // which gives the two spaces.
  EXPECT_NE(digest.find("\nassistant:  [read aaa"), std::string::npos) << digest.substr(0, 400);
  EXPECT_NE(digest.find("\ntool: ttt"), std::string::npos);
  // The kept last user message is not repeated in the digest.
  EXPECT_EQ(digest.find("LLL"), std::string::npos);
}

TEST(HistoryFolding, ALargeSystemPromptRaisesTheBudget) {
  // The budget is the system and last user messages plus 8,320 bytes: folding the middle is
  // enough although the system message alone is over 196,608 bytes.
  Json messages = Json::array({message("system", 300'000), message("user", 100'000), message("assistant", 100'000),
                               message("user", 10), message("assistant", 0)});
  // The budget is 300,000 + 10 + 8,320 = 308,330 bytes, enough for the system message, the summary
  // pair, the last user message and the empty answer.
  Json body = body_of(messages);
  fold_history(body);
  EXPECT_EQ(roles(body["messages"]), (std::vector<std::string>{"system", "user", "assistant", "user", "assistant"}));
  EXPECT_EQ(body["messages"][4], messages[4]) << "the round after the last user message fitted";
}

TEST(HistoryFolding, TheBudgetNeverPasses512KiB) {
  // Uncapped, the budget would be 608,320 bytes and the empty last answer would stay; capped
  // at 524,288 it is folded too.
  Json messages = Json::array(
      {message("system", 200'000), message("user", 400'000), message("assistant", 20'000), message("assistant", 0)});
  Json body = body_of(messages);
  fold_history(body);
  // The system and last user messages (600,000 bytes) already pass the 524,288 cap. They are still
  // kept, and everything after the last user message is folded.
  EXPECT_EQ(roles(body["messages"]), (std::vector<std::string>{"system", "user", "assistant", "user"}));
  // The last user message is index 1 here and ends up at index 3, behind the summary pair.
  EXPECT_EQ(body["messages"][3], messages[1]);
}

TEST(HistoryFolding, TheDigestKeepsHeadAndTailWithin8KiB) {
  Json messages = Json::array({message("system", 10)});
  // 400 messages of 1,000 bytes, with letters cycling a to z, give a 400,000-byte middle to fold.
  for (int i = 0; i < 400; ++i) {
    messages.push_back(Json{{"role", i % 2 == 0 ? "user" : "assistant"},
                            {"content", std::string(1'000, static_cast<char>('a' + i % 26))}});
  }
  messages.push_back(message("user", 10));
  Json body = body_of(messages);
  fold_history(body);
  const std::string content = body["messages"][2]["content"];
  const std::string lead = "此前对话的摘要，供继续当前问题时参考：\n";
  ASSERT_TRUE(content.starts_with(lead));
  const std::string digest = content.substr(lead.size());
  // Within 8,192 bytes, far fewer than the 400,000 folded bytes fit, so the digest must cut.
  EXPECT_LE(digest.size(), 8'192u);
  EXPECT_NE(digest.find("…"), std::string::npos);
  EXPECT_TRUE(digest.starts_with("\nuser: aaa")) << "the head stays";
  // The first message keeps its start and its end joined by an ellipsis, and the next message
  // follows straight after.
  EXPECT_NE(digest.find("…" + std::string(238, 'a') + "\nassistant: bbb"), std::string::npos)
      << "each message is cut to 480 bytes around its middle";
  // Even 402 messages come back within 256.
  EXPECT_LE(body["messages"].size(), 256u);
}

}  // namespace
}  // namespace quarvel
