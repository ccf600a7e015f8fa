// Quarvel's own harness, as the build places it, driven through whole exchanges by a
// scripted core: every message it sends must pass what the turn driver accepts, judged with
// the driver's own pieces (the reply folded by parse_model_reply, take_pending_tool_call,
// is_final_answer).
#include <gtest/gtest.h>

#include "local_agent/model_reply/model_reply.hpp"
#include "local_agent/sidecar/harness_fixture.hpp"
#include "local_agent/sidecar/sidecar_messages.hpp"
#include "local_agent/sidecar/sidecar_texts.hpp"
#include "local_agent/sidecar/sidecar_transport.hpp"
#include "local_agent/turn/turn_driver.hpp"

namespace quarvel {
namespace {

const Json kTools = Json::parse(R"([{"function":{"description":"读取文件","name":"read",
    "parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"}])");
const Json kMessages = Json::parse(R"([{"content":"你是学习助手。","role":"system"},{"content":"看看 a.txt 和 b.txt","role":"user"}])");

Json chunk(Json delta, Json finish_reason = nullptr) {
  return Json{{"choices", Json::array({{{"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}, {"index", 0}}})},
              {"id", "chatcmpl-1"},
              {"model", "quarvel-sabrel"},
              {"object", "chat.completion.chunk"}};
}

Json usage_chunk() {
  return Json{{"choices", Json::array()},
              {"id", "chatcmpl-1"},
              {"model", "quarvel-sabrel"},
              {"object", "chat.completion.chunk"},
              {"usage", {{"completion_tokens", 5}, {"prompt_tokens", 20}, {"total_tokens", 25}}}};
}

// What the driver checks of each harness message, against the latest reply it folded.
class TurnJudge {
 public:
  explicit TurnJudge(std::set<std::string, std::less<>> catalogue) : catalogue_(std::move(catalogue)) {}

  // The message when the driver would serve it; its refusal otherwise.
  Result<Json> accept(Json message) {
    const std::string type = message.value("type", "");
    if (type == "model") {
      if (model_called_ && (!reply_.tool_calls.empty() || is_final_answer(reply_))) return refuse();
      model_called_ = true;
      reply_ = ModelReply{};
      return message;
    }
    if (type == "tool") {
      if (!model_called_ || !message["name"].is_string() || !message["arguments"].is_object()) return refuse();
      const std::string name = message["name"];
      if (auto taken = take_pending_tool_call(reply_, name, message["arguments"]); !taken) return fail(taken.error());
      if (!catalogue_.contains(name)) return refuse();
      return message;
    }
    if (type == "done" && model_called_ && is_final_answer(reply_)) return message;
    if (type == "error") return fail(std::string(sidecar_text::kHarnessFailed));
    return refuse();
  }

  // A chunk the core streamed, folded as the driver folds it.
  void fold(const Json& chunk) { ASSERT_TRUE(parse_model_reply(reply_, chunk).has_value()) << chunk.dump(); }

  // "model_end": steering that came with a final answer asks for another call.
  void end_of_reply(bool steering_handed_over) {
    if (steering_handed_over && is_final_answer(reply_)) reply_ = ModelReply{};
  }

 private:
  static std::unexpected<std::string> refuse() { return fail(std::string(sidecar_text::kInvalidRequest)); }

  std::set<std::string, std::less<>> catalogue_;
  ModelReply reply_;
  bool model_called_ = false;
};

class Conformance : public testing::Test {
 protected:
  void SetUp() override {
    auto started = spawn_harness(test::product_harness_exe());
    ASSERT_TRUE(started.has_value()) << started.error();
    harness_.emplace(std::move(*started));
  }
  void TearDown() override {
    if (harness_) sidecar_wait(*harness_);
  }

  void send(const Json& message) {
    auto sent = sidecar_send(*harness_, message);
    ASSERT_TRUE(sent.has_value()) << sent.error().text;
  }
  // The harness's next message, which the driver must accept.
  Json next() {
    auto message = sidecar_recv(*harness_);
    if (!message) throw std::runtime_error(message.error().text);
    auto accepted = judge_.accept(std::move(*message));
    if (!accepted) throw std::runtime_error(accepted.error());
    return std::move(*accepted);
  }
  void stream(const std::vector<Json>& chunks, const SteeringTexts& steering) {
    for (const Json& piece : chunks) {
      judge_.fold(piece);
      send(sse_message(piece));
    }
    judge_.fold(usage_chunk());
    send(sse_message(usage_chunk()));
    judge_.end_of_reply(steering && !steering->empty());
    send(model_end_message(steering));
  }

  std::optional<HarnessProcess> harness_;
  TurnJudge judge_{{"read"}};
};

TEST_F(Conformance, ModelThenToolsThenModelWithResultsAndSteeringThenDone) {
  send(start_message(kMessages, kTools));
  Json first = next();
  ASSERT_EQ(first["type"], "model");
  EXPECT_EQ(first["body"], (Json{{"messages", kMessages},
                              {"model", "quarvel-sabrel"},
                              {"stream", true},
                              {"stream_options", {{"include_usage", true}}},
                              {"tools", kTools}}));

  // Text, then two tool calls whose names and arguments arrive in pieces.
  stream({chunk({{"content", "我先读"}, {"role", "assistant"}}),
          chunk({{"content", "两个文件。"}}),
          chunk({{"tool_calls", Json::parse(R"([{"function":{"arguments":"{\"pa","name":"re"},"id":"call_a","index":0,"type":"function"}])")}}),
          chunk({{"tool_calls", Json::parse(R"([{"function":{"arguments":"th\":\"a.txt\"}","name":"ad"},"index":0}])")}}),
          chunk({{"tool_calls", Json::parse(R"([{"function":{"arguments":"{\"path\":\"b.txt\"}","name":"read"},"id":"call_b","index":1,"type":"function"}])")}}),
          chunk(Json::object(), "tool_calls")},
         std::vector<std::string>{});

  Json read_a = next();
  ASSERT_EQ(read_a["type"], "tool");
  EXPECT_EQ(read_a["name"], "read");
  EXPECT_EQ(read_a["arguments"], (Json{{"path", "a.txt"}}));
  send(tool_result_message(Json{{"content", "甲"}, {"path", "a.txt"}}, std::vector<std::string>{"顺便总结一下"}));
  Json read_b = next();
  ASSERT_EQ(read_b["type"], "tool");
  EXPECT_EQ(read_b["arguments"], (Json{{"path", "b.txt"}}));
  send(tool_result_message(tool_error_result("文件不存在"), std::vector<std::string>{}));

  Json second = next();
  ASSERT_EQ(second["type"], "model");
  Json expected = kMessages;
  expected.push_back(Json::parse(R"({"content":"我先读两个文件。","role":"assistant","tool_calls":[
      {"function":{"arguments":"{\"path\":\"a.txt\"}","name":"read"},"id":"call_a","type":"function"},
      {"function":{"arguments":"{\"path\":\"b.txt\"}","name":"read"},"id":"call_b","type":"function"}]})"));
  expected.push_back(Json{{"content", R"({"content":"甲","path":"a.txt"})"}, {"role", "tool"}, {"tool_call_id", "call_a"}});
  expected.push_back(Json{{"content", R"({"error":"文件不存在"})"}, {"role", "tool"}, {"tool_call_id", "call_b"}});
  expected.push_back(Json{{"content", "顺便总结一下"}, {"role", "user"}});
  EXPECT_EQ(second["body"]["messages"], expected);

  stream({chunk({{"content", "甲文件读到了，乙文件不存在。"}}), chunk(Json::object(), "stop")}, std::vector<std::string>{});
  EXPECT_EQ(next()["type"], "done");
}

TEST_F(Conformance, SteeringDuringAFinalAnswerBringsAnotherModelCall) {
  send(start_message(kMessages, Json::array()));
  Json first = next();
  ASSERT_EQ(first["type"], "model");
  EXPECT_FALSE(first["body"].contains("tools")) << "an empty catalogue is left out";

  stream({chunk({{"content", "好的。"}}), chunk(Json::object(), "stop")}, std::vector<std::string>{"请用英文回答"});
  Json again = next();
  ASSERT_EQ(again["type"], "model");
  const Json& messages = again["body"]["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2], (Json{{"content", "好的。"}, {"role", "assistant"}}));
  EXPECT_EQ(messages[3], (Json{{"content", "请用英文回答"}, {"role", "user"}}));

  stream({chunk({{"content", "OK."}}), chunk(Json::object(), "stop")}, std::vector<std::string>{});
  EXPECT_EQ(next()["type"], "done");
}

TEST_F(Conformance, ReasoningGoesBackWithTheAnswerAndIsNeverChecked) {
  send(start_message(kMessages, Json::array()));
  ASSERT_EQ(next()["type"], "model");
  // The core passes "reasoning_content" unchecked; the harness folds it with the same reader.
  stream({chunk({{"reasoning_content", "先想"}}), chunk({{"reasoning_content", 5}}), chunk({{"content", "好的。"}}),
          chunk(Json::object(), "stop")},
         std::vector<std::string>{"再详细些"});
  Json again = next();
  ASSERT_EQ(again["type"], "model");
  EXPECT_EQ(again["body"]["messages"][2],
            (Json{{"content", "好的。"}, {"reasoning_content", "先想"}, {"role", "assistant"}}));
}

TEST_F(Conformance, ASubAgentsMessagesCarryNoSteering) {
  send(start_message(kMessages, kTools));
  ASSERT_EQ(next()["type"], "model");
  stream({chunk({{"tool_calls", Json::parse(R"([{"function":{"arguments":"","name":"read"},"id":"c","index":0}])")}}),
          chunk(Json::object(), "tool_calls")},
         std::nullopt);
  Json tool = next();
  ASSERT_EQ(tool["type"], "tool");
  EXPECT_EQ(tool["arguments"], Json::object()) << "empty arguments are the empty object";
  send(tool_result_message("纯文本结果", std::nullopt));
  Json model = next();
  ASSERT_EQ(model["type"], "model");
  EXPECT_EQ(model["body"]["messages"].back(), (Json{{"content", "纯文本结果"}, {"role", "tool"}, {"tool_call_id", "c"}}));
}

TEST_F(Conformance, AMessageOutOfTurnMakesTheHarnessReportAnError) {
  send(start_message(kMessages, kTools));
  ASSERT_EQ(next()["type"], "model");
  send(tool_result_message(Json::object(), std::vector<std::string>{}));  // no tool was asked for
  auto message = sidecar_recv(*harness_);
  ASSERT_TRUE(message.has_value()) << message.error().text;
  auto judged = judge_.accept(std::move(*message));
  ASSERT_FALSE(judged.has_value());
  EXPECT_EQ(judged.error(), "本机智能体运行失败，本轮记录已保存");
}

// Long lines cross whole: one of several MiB comes back intact in the model request, and
// one past 9 MiB of JSON ends the harness with "error" (its limit, not a cut line).
TEST_F(Conformance, ALongStartLineIsReadWholeAndOneOverTheLimitIsAnError) {
  std::string long_text;
  while (long_text.size() < 8'000'000) long_text += "学习笔记 \"quoted\"\tline\n";
  Json messages = kMessages;
  messages[1]["content"] = long_text;
  send(start_message(messages, kTools));
  const Json model = next();
  ASSERT_EQ(model["type"], "model");
  EXPECT_EQ(model["body"]["messages"][1]["content"], long_text);

  // A string line of 9 MiB + 1 byte of JSON, written raw: the core's own writer refuses it.
  std::string over = "\"" + std::string(9 * 1024 * 1024 - 1, 'a') + "\"\n";
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The harness may stop reading (and end) before the line feed is in: only its answer counts.
  (void)harness_->process().write_all(over, deadline);
  auto message = sidecar_recv(*harness_);
  ASSERT_TRUE(message.has_value()) << message.error().text;
  EXPECT_EQ((*message)["type"], "error");
}

}  // namespace
}  // namespace quarvel
