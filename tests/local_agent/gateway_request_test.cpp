// Model calls against the stand-in gateway: the headers and the body sent, the checks before
// anything is sent, the status table, and the answers whose outcome nobody can know.
#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include "gateway_fixture.hpp"
#include "local_agent/gateway/model_request.hpp"
#include "local_agent/gateway/request_body.hpp"
#include "support/eventually.hpp"
#include "support/raw_http_listener.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using fake::GatewayReply;
using test::harness_body;
using test::read_all;

// This text answers every case where the call may or may not have reached the model. Examples are
// unlisted statuses, wrong content types, redirects, lost connections, cancels and missed
// deadlines.
constexpr const char* kUnknown = "UNKNOWN: 模型调用结果未确认，请查看本轮记录和账户用量。";

class ModelRequest : public test::GatewayTest {};

// With nothing scripted, the fake gateway answers with a complete text reply over several chunks
// and no tool calls.
TEST_F(ModelRequest, AnAcceptedCallStreamsTheStandInsAnswer) {
  auto stream = send();
  ASSERT_TRUE(stream.has_value()) << stream.error();
  auto read = read_all(*stream);
  ASSERT_FALSE(read.stream_error) << *read.stream_error;
  ASSERT_FALSE(read.reply_error) << *read.reply_error;
  EXPECT_EQ(read.reply.text, "好的，这是模拟网关的回答。");
  EXPECT_TRUE(read.reply.complete);
  EXPECT_TRUE(read.reply.tool_calls.empty());
  EXPECT_GE(read.chunks.size(), 4u) << "the text arrives in several pieces";
}

// A raw listener records the request head as sent, so field order and exact spelling can be
// checked; the fake gateway's parsed fields would hide both.
TEST_F(ModelRequest, SendsTheHeadersInTheirOrder) {
  test::RawHttpListener raw(test::raw_http_answer("text/event-stream", fake::text_answer({"好"})));
  point_gateway_at(raw.base_url());
  auto model_call = call();
  auto stream = send(harness_body(), model_call);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  EXPECT_EQ(read_all(*stream).reply.text, "好");

  const auto requests = raw.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0];
  EXPECT_TRUE(head.starts_with("POST /derudav/agent/v1/chat/completions HTTP/1.1\r\n")) << head;
  const std::vector<std::string> in_order = {
      "\r\nCookie: sessionId=test-session\r\n", "\r\nAccept: text/event-stream\r\n",
      "\r\nContent-Type: application/json\r\n", "\r\nIdempotency-Key: " + model_call.model_call_id + "\r\n",
      "\r\nX-Quarvel-Account-Id: user-1\r\n",
  };
  // Each field must appear after the one before it. The leading CRLF anchors the match at the
  // start of a line, so a name cannot match inside another field's value.
  std::size_t last = 0;
  for (const auto& field : in_order) {
    const auto at = head.find(field);
    ASSERT_NE(at, std::string::npos) << field << " in\n" << head;
    EXPECT_GT(at, last) << field << " out of order in\n" << head;
    last = at;
  }
  // Only the User-Agent prefix is checked; the part after the slash is not pinned.
  EXPECT_NE(head.find("\r\nUser-Agent: QuarvelDerudav/"), std::string::npos) << head;
}

// The settings replace the body's model and set reasoning_effort from the thinking mode.
// web_search is added only when asked for and the call is not in budget mode. Messages, max_tokens
// and tool_choice pass through unchanged.
TEST_F(ModelRequest, TheChatsSettingsDecideModelEffortAndWebSearch) {
  struct Case {
    const char* name;
    TurnSettings settings;
    bool budget_mode;
    const char* model;
    const char* effort;
    bool web_search;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, false, "quarvel-mordane", "medium", false},
      {"lintra low", {AgentModel::lintra, ThinkingMode::low, false}, false, "quarvel-lintra", "low", false},
      {"sabrel high with search",
       {AgentModel::sabrel, ThinkingMode::high, true},
       false,
       "quarvel-sabrel",
       "high",
       true},
      {"search on, budget-mode call",
       {AgentModel::mordane, ThinkingMode::medium, true},
       true,
       "quarvel-mordane",
       "medium",
       false},
  };
  for (const auto& c : cases) {
    auto model_call = call(c.settings);
    model_call.budget_mode = c.budget_mode;
    Json body = harness_body();
    body["max_tokens"] = 512;
    body["tool_choice"] = "auto";
    auto stream = send(body, model_call);
    ASSERT_TRUE(stream.has_value()) << c.name << ": " << stream.error();
    // Each send adds one request, so back() is this case's body and headers.
    const auto seen = gateway_->requests().back();
    auto sent = parse_json(seen.body);
    ASSERT_TRUE(sent.has_value()) << c.name;
    EXPECT_EQ((*sent)["model"], c.model) << c.name;
    EXPECT_EQ((*sent)["reasoning_effort"], c.effort) << c.name;
    if (c.web_search) {
      EXPECT_EQ((*sent)["web_search"], true) << c.name;
    } else {
      EXPECT_FALSE(sent->contains("web_search")) << c.name;
    }
    EXPECT_EQ((*sent)["messages"], body["messages"]) << c.name;
    EXPECT_EQ((*sent)["max_tokens"], 512) << c.name;
    EXPECT_EQ((*sent)["tool_choice"], "auto") << c.name;
    // The Idempotency-Key is the call's own model_call_id, which ties a retried call to its first
    // answer.
    EXPECT_EQ(seen.idempotency_key, model_call.model_call_id) << c.name;
    EXPECT_EQ(seen.account_id, "user-1") << c.name;
    EXPECT_EQ(seen.cookie, "sessionId=test-session") << c.name;
    EXPECT_EQ(seen.accept, "text/event-stream") << c.name;
    EXPECT_EQ(seen.content_type, "application/json") << c.name;
  }
}

// Each case breaks the body or the call in one way and must be refused with its text before
// anything is sent. A call id must be lower-case, version 4 and without braces. The body must keep
// the harness's model, streaming and usage request and have messages. max_tokens 0, 16385, 1.5 and
// null are refused. Text must be UTF-8, and account, workspace and session must match the
// signed-in ones.
TEST_F(ModelRequest, RefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void(Json& body, ModelCall& call)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"upper-case call id", [](Json&, ModelCall& c) { c.model_call_id = "6F9619FF-8B86-4011-B42D-00CF4FC964FF"; },
       "模型调用编号无效"},
      {"version-1 call id", [](Json&, ModelCall& c) { c.model_call_id = "6f9619ff-8b86-1011-b42d-00cf4fc964ff"; },
       "模型调用编号无效"},
      {"call id in braces", [](Json&, ModelCall& c) { c.model_call_id = "{6f9619ff-8b86-4011-b42d-00cf4fc964ff}"; },
       "模型调用编号无效"},
      {"empty call id", [](Json&, ModelCall& c) { c.model_call_id.clear(); }, "模型调用编号无效"},
      {"body is an array", [](Json& b, ModelCall&) { b = Json::array(); }, "模型请求格式无效"},
      {"temperature", [](Json& b, ModelCall&) { b["temperature"] = 0.5; }, "本轮模型请求格式或上下文长度无效"},
      {"another model", [](Json& b, ModelCall&) { b["model"] = "quarvel-mordane"; },
       "本轮模型请求格式或上下文长度无效"},
      {"not streamed", [](Json& b, ModelCall&) { b["stream"] = false; }, "本轮模型请求格式或上下文长度无效"},
      {"usage not asked", [](Json& b, ModelCall&) { b["stream_options"]["include_usage"] = false; },
       "本轮模型请求格式或上下文长度无效"},
      {"no messages", [](Json& b, ModelCall&) { b["messages"] = Json::array(); }, "本轮模型请求格式或上下文长度无效"},
      {"max_tokens 0", [](Json& b, ModelCall&) { b["max_tokens"] = 0; }, "本轮模型请求格式或上下文长度无效"},
      {"max_tokens 16385", [](Json& b, ModelCall&) { b["max_tokens"] = 16385; }, "本轮模型请求格式或上下文长度无效"},
      {"max_tokens 1.5", [](Json& b, ModelCall&) { b["max_tokens"] = 1.5; }, "本轮模型请求格式或上下文长度无效"},
      {"max_tokens null", [](Json& b, ModelCall&) { b["max_tokens"] = nullptr; }, "本轮模型请求格式或上下文长度无效"},
      {"text that is not UTF-8", [](Json& b, ModelCall&) { b["messages"][1]["content"] = "\xff\xfe"; },
       "模型请求编码失败"},
      {"another account", [](Json&, ModelCall& c) { c.account_id = "user-2"; }, "AUTH_REQUIRED: 账户已切换"},
      {"workspace id with a space", [](Json&, ModelCall& c) { c.workspace_id = "ws 1"; }, "工作空间无效"},
      {"another session", [](Json&, ModelCall& c) { c.access_id = "6f9619ff-8b86-4011-b42d-00cf4fc964ff"; },
       "AUTH_REQUIRED: 请先登录Quarvel"},
  };
  for (const auto& c : cases) {
    Json body = harness_body();
    auto model_call = call();
    c.change(body, model_call);
    auto stream = send(std::move(body), model_call);
    ASSERT_FALSE(stream.has_value()) << c.name;
    EXPECT_EQ(stream.error(), c.error) << c.name;
  }
  // One count after every case shows that none of them reached the gateway.
  EXPECT_EQ(gateway_requests(), 0u);
}

// The limit applies to the encoded body. If the empty question encodes to B bytes, 8,388,608 − B
// one-byte 'q' characters fill it exactly, and one more is refused.
TEST(ModelRequestBody, TheEncodedBodyMayHold8Mebibytes) {
  auto with_question = [](std::size_t bytes) {
    Json body = harness_body(std::string(bytes, 'q'));
    return prepare_model_request_body(body, {}, false);
  };
  const auto base = with_question(0);
  ASSERT_TRUE(base.has_value());
  const std::size_t room = 8'388'608 - base->size();
  auto fits = with_question(room);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->size(), 8'388'608u);
  auto over = with_question(room + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "本轮上下文超过 8 MiB，请缩小附件或对话范围");
}

TEST_F(ModelRequest, TheSessionCookieMustBeThereAndFitAHeader) {
  // The membership confirmed by a first call is cached, so the later ones reach the cookie step.
  ASSERT_TRUE(send().has_value());
  {
    // The slot lock gives direct access to the stored cookie and is released at the brace, before
    // the next send.
    auto slot = auth().slot.lock();
    ASSERT_TRUE(slot.has_value());
    (*slot)->cookie.reset();
  }
  auto missing = send();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "AUTH_REQUIRED: 请先登录Quarvel");
  {
    auto slot = auth().slot.lock();
    ASSERT_TRUE(slot.has_value());
    (*slot)->cookie = "sessionId=a\x01b";
  }
  // A cookie holding a control byte cannot be written as a header, so it gets its own refusal
  // rather than the sign-in one.
  auto broken = send();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "登录凭据无效");
  // Only the first send reached the gateway; both cookie failures stopped before sending.
  EXPECT_EQ(gateway_requests(), 1u);
}

// Plain http to a remote host and an https base with a path are both refused. The fixture's
// loopback http address is accepted.
TEST_F(ModelRequest, TheGatewayAddressMustBeHttpsOrOnThisComputer) {
  point_gateway_at("http://gateway.example.com/");
  auto plain = send();
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), "工作空间地址无效");
  point_gateway_at("https://gateway.example.com/api/");
  auto with_path = send();
  ASSERT_FALSE(with_path.has_value());
  EXPECT_EQ(with_path.error(), "工作空间地址无效");
}

// Statuses with a known meaning get their own text, and 400, 415 and 422 share one. Other error
// statuses, and successes other than 200 such as 201 and 204, give the unknown text.
TEST_F(ModelRequest, EachStatusHasItsText) {
  struct Case {
    int status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {400, "网关拒绝了本轮模型输入，请检查资料与工具参数。"},
      {415, "网关拒绝了本轮模型输入，请检查资料与工具参数。"},
      {422, "网关拒绝了本轮模型输入，请检查资料与工具参数。"},
      {401, "AUTH_REQUIRED: 请重新登录Quarvel。"},
      {402, "本次模型调用的账户额度不足。"},
      {403, "当前登录账户与本轮请求不一致。"},
      {404, "本机对话所需的模型服务暂不可用，请稍后再发送。"},
      {413, "本轮上下文过长，请缩小资料范围。"},
      {429, "模型网关请求过于频繁。"},
      {201, kUnknown},
      {204, kUnknown},
      {405, kUnknown},
      {500, kUnknown},
      {502, kUnknown},
      {503, kUnknown},
  };
  for (const auto& c : cases) {
    GatewayReply reply;
    reply.status = c.status;
    reply.content_type = "application/json";
    reply.body = R"({"message":"no"})";
    gateway_->script(reply);
    auto stream = send();
    ASSERT_FALSE(stream.has_value()) << c.status;
    EXPECT_EQ(stream.error(), c.error) << c.status;
  }
  // One request per case shows each status really came from the gateway.
  EXPECT_EQ(gateway_requests(), cases.size());
}

// The media type is matched without regard to case, and whitespace before a parameter is allowed.
// A longer type name or a non-ASCII parameter value is refused with the unknown text.
TEST_F(ModelRequest, OnlyAnEventStreamIsAccepted) {
  struct Case {
    const char* content_type;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"text/event-stream", true},
      {"text/event-stream; charset=utf-8", true},
      {"TEXT/Event-Stream", true},
      {"text/event-stream ;charset=utf-8", true},
      {"text/event-stream\t; x=1", true},
      {"application/json", false},
      {"text/html", false},
      {"text/event-streams", false},
      {"text/event-stream; charset=\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    GatewayReply reply;
    reply.content_type = c.content_type;
    reply.body = fake::text_answer({"好"});
    gateway_->script(reply);
    auto stream = send();
    if (c.accepted) {
      ASSERT_TRUE(stream.has_value()) << c.content_type << ": " << stream.error();
      EXPECT_EQ(read_all(*stream).reply.text, "好") << c.content_type;
    } else {
      ASSERT_FALSE(stream.has_value()) << c.content_type;
      EXPECT_EQ(stream.error(), kUnknown) << c.content_type;
    }
  }

  // Without a Content-Type field at all (the stand-in's server always writes one).
  const std::string body = fake::text_answer({"好"});
  // The raw listener sends a 200 with no Content-Type, which the fake gateway's server cannot do.
  // The answer is still unknown, and the request did go out.
  test::RawHttpListener untyped("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body);
  point_gateway_at(untyped.base_url());
  auto stream = send();
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), kUnknown);
  EXPECT_EQ(untyped.requests().size(), 1u);
}

// A 302 gives the unknown text, and the Location is never requested.
TEST_F(ModelRequest, ARedirectIsNotFollowed) {
  GatewayReply moved;
  moved.status = 302;
  moved.content_type = "text/plain";
  moved.headers = {{"Location", fake::kChatCompletionsRoute}};
  moved.body = "moved";
  gateway_->script(moved);
  auto stream = send();
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), kUnknown);
  EXPECT_EQ(gateway_requests(), 1u) << "the Location was not asked for";
}

TEST_F(ModelRequest, NoAnswerLeavesTheOutcomeUnknown) {
  {
    // An empty answer script closes the connection without replying. That is unknown, because the
    // request had already been received.
    test::RawHttpListener closes_at_once("");
    point_gateway_at(closes_at_once.base_url());
    auto reset = send();
    ASSERT_FALSE(reset.has_value());
    EXPECT_EQ(reset.error(), kUnknown);
    EXPECT_EQ(closes_at_once.requests().size(), 1u) << "the request had gone out";
  }
  // Bytes that do not parse as an HTTP response are unknown too.
  test::RawHttpListener garbled("this is not HTTP\r\n\r\n");
  point_gateway_at(garbled.base_url());
  auto nonsense = send();
  ASSERT_FALSE(nonsense.has_value());
  EXPECT_EQ(nonsense.error(), kUnknown);
}

TEST_F(ModelRequest, ARequestGoesOutOnceEvenOnAConnectionThatDied) {
  // The server keeps the first connection open, then drops it when the second request
  // arrives on it: a client that sent that request again on a new connection would get the
  // third answer.
  const std::string body = fake::text_answer({"好"});
  // Content-Length without Connection: close lets the client keep this connection for the next
  // request.
  const std::string kept_open = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
  // The answers are used in order, one per request: a full reply kept open, an empty one that
  // drops the connection, and another full reply.
  test::RawHttpListener raw(std::vector<std::string>{kept_open, "", kept_open});
  point_gateway_at(raw.base_url());
  auto first = send();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(read_all(*first).reply.text, "好");

  auto second = send();
  ASSERT_FALSE(second.has_value()) << "the request was sent again";
  EXPECT_EQ(second.error(), kUnknown);
  EXPECT_EQ(raw.requests().size(), 2u);
}

// The listener is destroyed at the brace, so nothing listens on its port when the send connects,
// and the refused connection is also unknown.
TEST_F(ModelRequest, AClosedPortLeavesTheOutcomeUnknown) {
  std::string closed_base;
  {
    test::RawHttpListener gone("");
    closed_base = gone.base_url();
  }
  point_gateway_at(closed_base);
  auto refused = send();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kUnknown);
}

// The connection drops halfway through the body. Chunks read before the drop are still handed out,
// and the next read fails with the unknown text.
TEST_F(ModelRequest, ADroppedConnectionMidStreamIsUnknown) {
  GatewayReply cut;
  cut.body = fake::text_answer({"一", "二", "三"});
  cut.drop_after_bytes = cut.body.size() / 2;
  gateway_->script(cut);
  auto stream = send();
  ASSERT_TRUE(stream.has_value()) << stream.error();
  auto read = read_all(*stream);
  ASSERT_TRUE(read.stream_error.has_value());
  EXPECT_EQ(*read.stream_error, kUnknown);
  EXPECT_FALSE(read.chunks.empty()) << "chunks before the drop were handed out";
}

// The gateway delays its head by 10 seconds. Once it is holding the request, a stop request must
// end send_model_request within the wait limit with the unknown text.
TEST_F(ModelRequest, CancelEndsAWaitForTheHeadAndAbandonsTheRequest) {
  GatewayReply slow;
  slow.delay = 10s;
  slow.body = fake::text_answer({"迟"});
  gateway_->script(slow);
  std::stop_source cancel;
  auto pending = std::async(std::launch::async, [&] {
    return send_model_request(harness_body(), call(), shared_auth(), cancel.get_token());
  });
  ASSERT_TRUE(test::eventually([&] { return gateway_->holding() == 1; }));
  cancel.request_stop();
  ASSERT_EQ(pending.wait_for(test::kWaitLimit), std::future_status::ready) << "the call ended with the cancel";
  auto stream = pending.get();
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), kUnknown);
}

TEST_F(ModelRequest, CancelEndsAWaitForTheNextChunk) {
  GatewayReply held;
  held.body = fake::text_answer({"一", "二"});
  // The hold starts right after the first event's blank-line terminator, so exactly one chunk can
  // be read before the wait.
  held.hold_after_bytes = held.body.find("\n\n") + 2;  // the first event only
  gateway_->script(held);
  auto stream = send();
  ASSERT_TRUE(stream.has_value()) << stream.error();
  auto first = read_model_stream(*stream);
  ASSERT_TRUE(first.has_value() && first->has_value());

  std::stop_source cancel;
  // This time the token goes to the chunk read, not the send, so it ends a wait already inside the
  // stream.
  auto pending = std::async(std::launch::async, [&] { return read_model_stream(*stream, cancel.get_token()); });
  ASSERT_TRUE(test::eventually([&] { return gateway_->holding() == 1; }));
  cancel.request_stop();
  ASSERT_EQ(pending.wait_for(test::kWaitLimit), std::future_status::ready);
  auto next = pending.get();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), kUnknown);
}

// The body is held from its first byte, so the 50 ms deadline passes with no chunk. A later read
// without a deadline still fails, because the stream stays failed.
TEST_F(ModelRequest, APassedDeadlineEndsAWaitForTheNextChunk) {
  GatewayReply held;
  held.body = fake::text_answer({"一"});
  held.hold_after_bytes = 0;
  gateway_->script(held);
  auto stream = send();
  ASSERT_TRUE(stream.has_value()) << stream.error();
  auto chunk = read_model_stream(*stream, {}, std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error(), kUnknown);
  auto later = read_model_stream(*stream);
  ASSERT_FALSE(later.has_value()) << "a failed stream stays failed";
  EXPECT_EQ(later.error(), kUnknown);
}

// A second send with the same call id gets the first send's chunks, even though its user text asks
// for a tool. A new call id gets a new answer, which shows in a different chunk id.
TEST_F(ModelRequest, TheSameIdempotencyKeyGetsTheSameAnswer) {
  auto model_call = call();
  auto first = send(harness_body("第一次"), model_call);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto first_read = read_all(*first);
  auto again = send(harness_body("[[tool:read {\"path\":\"a.md\"}]]"), model_call);
  ASSERT_TRUE(again.has_value()) << again.error();
  auto again_read = read_all(*again);
  EXPECT_EQ(again_read.chunks, first_read.chunks);
  EXPECT_EQ(again_read.reply.text, "好的，这是模拟网关的回答。");

  auto other = send(harness_body("第一次"), call());
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_NE(read_all(*other).chunks.front()["id"], first_read.chunks.front()["id"]) << "a new call is a new answer";
}

// The fake gateway turns a [[tool:...]] marker in the user text into one tool call. Its arguments
// arrive over at least three chunks and are joined into JSON by parse_model_reply. A body that
// ends with that call's tool result then gets a finished text reply.
TEST_F(ModelRequest, TheStandInCallsAMarkedToolAndFinishesAfterItsResult) {
  auto stream = send(harness_body(R"(请读取 [[tool:read {"path":"笔记/第一章.md","offset":1}]] 这个文件)"));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  auto read = read_all(*stream);
  ASSERT_FALSE(read.stream_error) << *read.stream_error;
  ASSERT_FALSE(read.reply_error) << *read.reply_error;
  ASSERT_EQ(read.reply.tool_calls.size(), 1u);
  EXPECT_EQ(read.reply.tool_calls[0].name, "read");
  EXPECT_EQ(read.reply.tool_calls[0].arguments, (Json{{"path", "笔记/第一章.md"}, {"offset", 1}}));
  std::size_t argument_fragments = 0;
  for (const auto& chunk : read.chunks) {
    if (!chunk["choices"].empty() && chunk["choices"][0]["delta"].contains("tool_calls")) ++argument_fragments;
  }
  EXPECT_GE(argument_fragments, 3u) << "the arguments arrive split";

  Json after_tool = harness_body("请读取文件");
  after_tool["messages"].push_back(
      {{"role", "assistant"},
       {"content", ""},
       {"tool_calls",
        Json::array(
            {{{"id", "call_1"}, {"type", "function"}, {"function", {{"name", "read"}, {"arguments", "{}"}}}}})}});
  after_tool["messages"].push_back({{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "第一章内容"}});
  auto finished = send(after_tool);
  ASSERT_TRUE(finished.has_value()) << finished.error();
  auto final_read = read_all(*finished);
  EXPECT_EQ(final_read.reply.text, "已完成。");
  EXPECT_TRUE(final_read.reply.complete);
}

// One system message, 300 alternating turns and the last user message make 302 messages. At most
// 256 are sent: the system message first, then a placeholder for the folded turns, and the last
// user message last.
TEST_F(ModelRequest, AnOverLongHistoryIsFoldedBeforeSending) {
  Json body = harness_body();
  Json& messages = body["messages"];
  const Json last_user = messages.back();
  // The last user message is removed and re-added after the filler, so it stays last.
  messages.erase(messages.size() - 1);
  for (int i = 0; i < 300; ++i) {
    messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", "第" + std::to_string(i) + "条"}});
  }
  messages.push_back(last_user);
  auto stream = send(body);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  auto sent = parse_json(gateway_->requests().back().body);
  ASSERT_TRUE(sent.has_value());
  const Json& sent_messages = (*sent)["messages"];
  EXPECT_LE(sent_messages.size(), 256u);
  EXPECT_EQ(sent_messages[0]["role"], "system");
  EXPECT_EQ(sent_messages[1]["content"], "（此前的对话记录）");
  EXPECT_EQ(sent_messages.back(), last_user);
}

}  // namespace
}  // namespace quarvel
