// A chat with the agent in the real application: signed in with the demo learner, the page
// sends a message from the chat view's composer; the turn runs our harness (beside the
// executable) against the stand-in model gateway, and the answer streams into the page,
// then stays as the stored turn. A second turn is stopped from the page while the gateway
// holds its answer, after the user added a note. Leaves a screenshot of each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/page_app.hpp"
#include "services/model_gateway.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

class ChatTurnApp : public test::PageApp {
 protected:
  ChatTurnApp() : PageApp("chat_turn_page.js") {}
};

TEST_F(ChatTurnApp, DISABLED_InKeyringStreamsTheAnswerIntoThePage) {
  const auto snapshot = test::make_temp_dir("snapshot") / "chat-turn.png";
  auto app = launch("text", {{"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  const auto reported = page_results(*app);
  ASSERT_TRUE(reported);
  const Json& results = *reported;

  const std::string answer = "好的，这是模拟网关的回答。";
  EXPECT_EQ(results["note"], "") << results.dump(2);
  EXPECT_FALSE(results["noteIsError"].get<bool>());
  EXPECT_EQ(results["messages"], Json::parse(R"([
    {"role":"user","content":"你好","state":null,"tools":[],"error":null},
    {"role":"assistant","content":"好的，这是模拟网关的回答。","state":null,"tools":[],"error":null}
  ])")) << results["messages"].dump(2);
  // The live answer grew from the deltas, each text a start of the whole answer, and it was
  // shown as running before "done" marked it finished.
  const Json& streamed = results["streamed"];
  ASSERT_TRUE(streamed.is_array() && !streamed.empty()) << results.dump(2);
  for (const Json& text : streamed) EXPECT_TRUE(answer.starts_with(text.get<std::string>())) << text;
  EXPECT_EQ(streamed.back(), answer);
  EXPECT_EQ(results["liveStates"], (Json{"回答中", "已完成"})) << results.dump(2);
  EXPECT_TRUE(results["sendDisabledWhileRunning"].get<bool>());
  EXPECT_TRUE(results["sendEnabledAfter"].get<bool>());

  // The tool turn: its step shows live, then the stored turn keeps it beside the answer the
  // model gave after the tool's result.
  EXPECT_EQ(results["toolNote"], "");
  EXPECT_EQ(results["toolSteps"].back(), "run_javascript · completed") << results["toolSteps"].dump();
  EXPECT_EQ(results["afterTool"], Json::parse(R"([
    {"content":"算一下 [[tool:run_javascript {\"code\":\"6*7\"}]]","tools":[]},
    {"content":"已完成。","tools":["run_javascript · completed"]}
  ])")) << results["afterTool"].dump(2);

  // One model call for the first turn and two for the tool turn, each with its own
  // idempotency key and the signed-in session.
  const auto calls = gateway_->requests();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_FALSE(call.idempotency_key.empty());
    EXPECT_FALSE(call.cookie.empty());
  }
  EXPECT_NE(calls[1].idempotency_key, calls[2].idempotency_key);

  keep_snapshot(*app, snapshot, "chat-turn.png", "the chat turn");
  end(*app);
}

TEST_F(ChatTurnApp, DISABLED_InKeyringStopsTheTurnFromThePage) {
  // The first piece arrives, then the gateway holds the rest until the test lets it go.
  const std::string first = fake::event_stream_event(write_json(fake::gateway_chunk(Json{{"content", "从前有座山，"}})));
  fake::GatewayReply held;
  held.body = first + fake::text_answer({"山里有座庙。"});
  held.hold_after_bytes = first.size();
  gateway_->script(held);
  const auto snapshot = test::make_temp_dir("snapshot") / "chat-turn-running.png";
  auto app = launch("stop", {{"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  const auto reported = page_results(*app);
  gateway_->release_holds();
  ASSERT_TRUE(reported);
  const Json& results = *reported;

  EXPECT_EQ(results["steered"], "已补充：短一点");
  EXPECT_EQ(results["streamed"], (Json{"从前有座山，"})) << results.dump(2);
  EXPECT_EQ(results["note"], "已停止本轮对话");
  EXPECT_TRUE(results["noteIsError"].get<bool>());
  // The stored turn keeps what was shown, the note the user added, and its stopped state.
  const Json& messages = results["messages"];
  ASSERT_EQ(messages.size(), 2u) << messages.dump(2);
  EXPECT_EQ(messages[0]["content"], "讲个故事\n\n补充：短一点");
  EXPECT_EQ(messages[1]["content"], "从前有座山，");
  EXPECT_EQ(messages[1]["state"], "已停止");
  keep_snapshot(*app, snapshot, "chat-turn-running.png", "the running chat turn");
  end(*app);
}

TEST(ChatTurnSmoke, StopsTheTurnFromThePage) {
  test::run_page_test_in_keyring("ChatTurnApp.DISABLED_InKeyringStopsTheTurnFromThePage");
}

TEST(ChatTurnSmoke, StreamsTheAnswerIntoThePage) {
  test::run_page_test_in_keyring("ChatTurnApp.DISABLED_InKeyringStreamsTheAnswerIntoThePage");
}

}  // namespace
}  // namespace quarvel
