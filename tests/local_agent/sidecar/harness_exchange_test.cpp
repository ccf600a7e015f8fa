// What the core accepts from the harness, judged against the latest model reply, the
// catalogue and the budgets.
#include "local_agent/sidecar/harness_exchange.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "local_agent/sidecar/harness_fixture.hpp"
#include "local_agent/sidecar/sidecar_transport.hpp"

namespace quarvel {
namespace {

const Json kBody = Json::parse(R"({"messages":[{"content":"系统","role":"system"}],"model":"quarvel-sabrel"})");

// Wraps a body as a "model" message; the default body has a system message whose content is text,
// which the table rows treat as the first content.
Json model_request(Json body = kBody) { return Json{{"type", "model"}, {"body", std::move(body)}}; }
Json tool_request(std::string name, Json arguments) {
  return Json{{"type", "tool"}, {"name", std::move(name)}, {"arguments", std::move(arguments)}};
}
const Json kDone = Json{{"type", "done"}};

// A reply that asks for the given tool calls, with both flags false; the table shows that such a
// reply refuses "done" and a further model call until its calls are taken.
ReplyOutline asks_for(std::vector<ReplyToolCall> calls) { return ReplyOutline{std::move(calls), false, false}; }
// A reply with no calls and the second flag set; the third flag is `with_text`, and the table
// shows "done" is refused when it is false.
ReplyOutline answers(bool with_text = true) { return ReplyOutline{{}, true, with_text}; }

// The catalogue is "read" and "write", so "write" can be catalogued yet not called by a reply,
// while "delete" lies outside the catalogue and gets the generic invalid refusal instead of the
// mismatch one.
HarnessExchange exchange() { return HarnessExchange({"read", "write"}); }

// One case of the table: the replies recorded first, the budget passed to `accept`, the harness
// message, and the refusal text expected.
struct Row {
  const char* name;
  std::function<void(HarnessExchange&)> before;  // the replies so far
  ExchangeBudget budget;
  Json message;
  const char* refusal;  // null: accepted
};

// The budget rows go by the code: with {true, true, true} a body without a first content is
// refused, though the same body passes with the default budget; with {false, false, true} after a
// final reply, a model call gets the stop text; with {true, false, false} a tool call gets the
// same text as a tool before any model call.
TEST(HarnessExchange, AcceptsOnlyWhatAgreesWithTheLatestReply) {
  auto nothing = [](HarnessExchange&) {};
  auto tool_reply = [](HarnessExchange& e) { e.reply_finished(asks_for({{"read", {{"path", "a.txt"}}}}), false); };
  auto final_reply = [](HarnessExchange& e) { e.reply_finished(answers(), false); };
  const char* invalid = "本机智能体返回了无效的运行结果";
  const Row rows[] = {
      {"the first model call", nothing, {}, model_request(), nullptr},
      {"a model call without a body", nothing, {}, Json{{"type", "model"}}, invalid},
      {"a body whose first content is not text", nothing, {},
       model_request(Json::parse(R"({"messages":[{"content":[],"role":"system"}]})")), invalid},
      {"a body without a first content", nothing, {}, model_request(Json::parse(R"({"messages":[]})")), nullptr},
      {"...but not on the last allowed call", nothing, {true, true, true},
       model_request(Json::parse(R"({"messages":[]})")), invalid},
      {"the last allowed call with a first content", nothing, {true, true, true}, model_request(), nullptr},
      {"a model call after the last allowed one", final_reply, {false, false, true}, model_request(),
       "本轮已停止执行，模型未能返回总结。可以继续这段对话。"},
      {"a model call while a tool call waits", tool_reply, {}, model_request(), invalid},
      {"a model call after a final answer", final_reply, {}, model_request(), invalid},
      {"a tool before any model call", nothing, {}, tool_request("read", {{"path", "a.txt"}}),
       "本轮不能继续执行工具，请根据已有结果继续对话。"},
      {"a tool when the step budget is spent", tool_reply, {true, false, false}, tool_request("read", {{"path", "a.txt"}}),
       "本轮不能继续执行工具，请根据已有结果继续对话。"},
      {"a tool the reply called", tool_reply, {}, tool_request("read", {{"path", "a.txt"}}), nullptr},
      {"a tool with other arguments", tool_reply, {}, tool_request("read", {{"path", "b.txt"}}),
       "本机智能体请求的操作与本轮模型调用不一致"},
      {"a catalogued tool the reply did not call", tool_reply, {}, tool_request("write", {{"path", "a.txt"}}),
       "本机智能体请求的操作与本轮模型调用不一致"},
      {"a tool outside the catalogue", tool_reply, {}, tool_request("delete", {{"path", "a.txt"}}), invalid},
      {"a tool whose arguments are not an object", tool_reply, {}, tool_request("read", Json::array()), invalid},
      {"a tool without a name", tool_reply, {}, Json{{"type", "tool"}, {"arguments", Json::object()}}, invalid},
      {"done before any model call", nothing, {}, kDone, invalid},
      {"done while a tool call waits", tool_reply, {}, kDone, invalid},
      {"done after a final answer", final_reply, {}, kDone, nullptr},
      {"done after a final answer without text", [](HarnessExchange& e) { e.reply_finished(answers(false), false); },
       {}, kDone, "模型未返回可显示的答复"},
      {"the harness reports a failure", tool_reply, {}, Json{{"type", "error"}}, "本机智能体运行失败，本轮记录已保存"},
      {"an unknown type", nothing, {}, Json{{"type", "pause"}}, invalid},
      {"a type that is not text", nothing, {}, Json{{"type", 1}}, invalid},
      {"no type", nothing, {}, Json{{"body", kBody}}, invalid},
      {"not an object", nothing, {}, Json::array({"model"}), invalid},
  };
  // Each row builds its own exchange, so no reply or taken call leaks from one row into the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto judged = exchange();
    row.before(judged);
    auto request = judged.accept(row.message, row.budget);
    if (row.refusal == nullptr) {
      // On an unexpected refusal the message shows the refusal text; reading `error()` here only
      // happens when there is no value.
      EXPECT_TRUE(request.has_value()) << request.error();
    } else {
      // ASSERT rather than EXPECT, so `error()` is never read from an accepted request.
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error(), row.refusal);
    }
  }
}

// A model request is handed back with its body unchanged, and tool calls are matched by name and
// arguments and consumed one at a time.
TEST(HarnessExchange, HandsOverTheRequestAndConsumesEachToolCallOnce) {
  auto judged = exchange();
  auto model = judged.accept(model_request(), {});
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->kind, HarnessRequest::Kind::model);
  EXPECT_EQ(model->body, kBody);

  // Two equal calls can each be taken once, in any order among the others.
  judged.reply_finished(asks_for({{"read", {{"path", "a"}}}, {"write", {{"path", "b"}}}, {"read", {{"path", "a"}}}}), false);
  // The order "write", "read", "read" differs from the reply's order "read", "write", "read"; each
  // is accepted, so taking a call does not depend on its position, and the two equal "read" calls
  // are taken one each.
  for (const char* name : {"write", "read", "read"}) {
    auto tool = judged.accept(tool_request(name, {{"path", std::string(name) == "write" ? "b" : "a"}}), {});
    ASSERT_TRUE(tool.has_value()) << tool.error();
    EXPECT_EQ(tool->kind, HarnessRequest::Kind::tool);
    EXPECT_EQ(tool->tool_name, name);
  }
  // A third "read" with path "a" finds no call left and gets the mismatch refusal, not the generic
  // one.
  auto again = judged.accept(tool_request("read", {{"path", "a"}}), {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "本机智能体请求的操作与本轮模型调用不一致");
  // With all three calls consumed nothing waits, which is what lets the next model request
  // through.
  EXPECT_EQ(judged.waiting_tool_calls(), 0u);
  EXPECT_TRUE(judged.accept(model_request(), {}).has_value()) << "every call taken: the model may be asked again";
}

// Steering handed over with a final answer turns that answer back into a reason to ask the model:
// "done" is refused and a model call accepted; once a reply ends without steering, "done" passes.
TEST(HarnessExchange, SteeringAfterAFinalAnswerAsksForTheModelAgain) {
  auto judged = exchange();
  judged.reply_finished(answers(), /*steering_handed_over=*/true);
  auto done = judged.accept(kDone, {});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "本机智能体返回了无效的运行结果");
  EXPECT_TRUE(judged.accept(model_request(), {}).has_value());
  judged.reply_finished(answers(), false);
  EXPECT_TRUE(judged.accept(kDone, {}).has_value());
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// The same judgement on what a misbehaving harness really writes.
TEST(HarnessExchange, RefusesOutOfTurnRequestsFromARunningHarness) {
  // The scripted test harness, copied into a fresh resource folder, sends the script's messages in
  // order once it has its start line.
  auto harness = spawn_harness(test::install_test_harness());
  ASSERT_TRUE(harness.has_value()) << harness.error();
  // The harness sends "done", then a "read" of b.txt, then a model request; each `judge` call
  // below reads exactly one of them in this order.
  const Json script = Json::array({{{"send", {{"type", "done"}}}},
                                   {{"send", tool_request("read", {{"path", "b.txt"}})}},
                                   {{"send", model_request()}}});
  ASSERT_TRUE(sidecar_send(*harness, test::scripted_start(script)).has_value());
  // Returns the transport error text if nothing could be read, "accepted" if the exchange took the
  // message, or its refusal text otherwise.
  auto judge = [&](HarnessExchange& exchange) {
    auto message = sidecar_recv(*harness);
    if (!message) return message.error().text;
    auto request = exchange.accept(std::move(*message), {});
    return request ? std::string("accepted") : request.error();
  };

  auto fresh = exchange();
  EXPECT_EQ(judge(fresh), "本机智能体返回了无效的运行结果") << "done before any model call";
  // This exchange expects a "read" of a.txt, so the harness's b.txt request is a mismatch; the
  // refused call is then still waiting, and the model request that follows is refused as well.
  auto after_tool_reply = exchange();
  after_tool_reply.reply_finished(asks_for({{"read", {{"path", "a.txt"}}}}), false);
  EXPECT_EQ(judge(after_tool_reply), "本机智能体请求的操作与本轮模型调用不一致");
  EXPECT_EQ(judge(after_tool_reply), "本机智能体返回了无效的运行结果") << "model while the call still waits";
  // Ends the harness, which has sent its whole script by now.
  sidecar_wait(*harness);
}

}  // namespace
}  // namespace quarvel
