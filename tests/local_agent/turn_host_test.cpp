// Whole turns through the command host: our harness, the stand-in gateway, the real
// account database.
#include <gtest/gtest.h>

#include "local_agent/turn_host_fixture.hpp"

namespace quarvel::test {
namespace {

using fake::gateway_chunk;
using fake::GatewayReply;

// A stream of chunks as the gateway sends them, ending with "stop", usage and "[DONE]".
std::string stream_of(const std::vector<Json>& chunks) {
  std::vector<std::string> data;
  for (const Json& chunk : chunks) data.push_back(chunk.dump());
  data.push_back(gateway_chunk(Json::object(), "stop").dump());
  data.push_back(fake::gateway_usage_chunk().dump());
  data.push_back("[DONE]");
  return fake::event_stream(data);
}

Json text_chunk(const std::string& text) { return gateway_chunk(Json{{"content", text}}); }

class TextTurn : public TurnHost {};

TEST_F(TextTurn, StreamsTheReplyStoresItAndSaysDone) {
  const std::string turn = new_uuid_text();
  const int call = send("你好", turn);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  EXPECT_EQ(deltas(call), (std::vector<std::string>{"好的，", "这是模拟网关", "的回答。"}));
  const auto seen = events(call);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), Json({{"type", "done"}}));
  EXPECT_EQ(host_->channel_texts(call).back(), R"({"type":"done"})");
  EXPECT_EQ(turn_row(turn), "completed|NULL|好的，这是模拟网关的回答。");
  EXPECT_EQ(model_call_ids(turn), idempotency_keys());
  EXPECT_TRUE(run_folders().empty());
}

// A web step between two pieces of text sits where the page shows it: after the text
// streamed so far, counted in UTF-16 units.
TEST_F(TextTurn, AWebStepSitsAtTheUtf16LengthOfTheTextBeforeIt) {
  GatewayReply reply;
  Json activity = gateway_chunk(Json::object());
  activity["choices"][0]["web_activity"] = {
      {"toolName", "web_search"}, {"id", "6F9619FF-8B86-4011-B42D-00C04FC964FF"}, {"output", nullptr}};
  reply.body = stream_of({text_chunk("a😀"), text_chunk("两个"), activity, text_chunk("字")});
  gateway_->script(reply);

  const std::string turn = new_uuid_text();
  const int call = send("查一下", turn);
  EXPECT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  EXPECT_EQ(deltas(call), (std::vector<std::string>{"a😀", "两个", "字"}));
  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["contentOffset"], 5) << "1 + 2 for the emoji, 1 + 1 for the two characters";
  EXPECT_EQ(tools[0]["operationId"], "6f9619ff-8b86-4011-b42d-00c04fc964ff");
  EXPECT_EQ(tools[0]["status"], "started");
  EXPECT_EQ(turn_row(turn), "completed|NULL|a😀两个字");
  const auto stored = stored_tool_events(turn);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["contentOffset"], 5);
}

}  // namespace
}  // namespace quarvel::test
