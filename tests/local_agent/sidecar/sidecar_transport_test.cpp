// The line protocol's framing, limits and time-outs, against the scripted test harness
// running as a real child process.
#include "local_agent/sidecar/sidecar_transport.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <variant>

#include "local_agent/sidecar/harness_fixture.hpp"
#include "local_agent/sidecar/sidecar_messages.hpp"
#include "support/eventually.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// The line cap, 9 MiB (9 × 1024 × 1024 bytes). It is counted over the JSON text without its line
// feed, as frame_message(Json("abc"), 5) accepting the 5-byte "\"abc\"" shows further down.
constexpr std::size_t kLimit = 9'437'184;

// A harness started as the turn driver starts it, then handed its script.
HarnessProcess start_scripted(const Json& steps, std::chrono::milliseconds message_wait = kSidecarMessageWait) {
  // The harness is launched with no override and the given message wait. A failed launch or a
  // failed first send throws, so a test stops at set-up instead of running on against a dead
  // harness.
  auto harness = spawn_harness(test::install_test_harness(), HarnessLaunch{std::nullopt, message_wait});
  if (!harness) throw std::runtime_error(harness.error());
  auto sent = sidecar_send(*harness, test::scripted_start(steps));
  if (!sent) throw std::runtime_error(sent.error().text);
  return std::move(*harness);
}

// Each row gets its own harness, so one row cannot leave bytes behind for the next. A row expects
// either a value to compare, or a failure whose kind must be harness and whose text is fixed. The
// line_of row works out as kLimit - 2 letters plus two quote marks, exactly kLimit bytes, while
// kLimit + 1 gives the too-large text. Output that ends with no bytes reads as an exit, output
// that ends inside a line reads as incomplete, and output closed while the process still runs also
// reads as an exit.
TEST(SidecarFraming, EachReceiveOutcomeHasItsText) {
  struct Row {
    const char* name;
    Json script;
    std::variant<Json, std::string> first;  // the first receive: a value, or the failure text
  };
  const Row rows[] = {
      {"a line of exactly 9 MiB of JSON", Json::array({{{"line_of", kLimit}}}), Json(std::string(kLimit - 2, 'a'))},
      {"one byte more", Json::array({{{"line_of", kLimit + 1}}}), std::string("本机智能体响应过大或不完整")},
      {"a line ended by CR LF", Json::array({{{"raw", "{\"type\":\"done\"}\r\n"}}}), Json{{"type", "done"}}},
      {"an empty line", Json::array({{{"raw", "\n"}}}), std::string("本机智能体返回的消息无效")},
      {"a line of white space", Json::array({{{"raw", " \r\n"}}}), std::string("本机智能体返回的消息无效")},
      {"a line that is not JSON", Json::array({{{"raw", "hello\n"}}}), std::string("本机智能体返回的消息无效")},
      {"two values on one line", Json::array({{{"raw", "{} {}\n"}}}), std::string("本机智能体返回的消息无效")},
      {"output ended inside a line", Json::array({{{"raw", "{\"type\":"}}, {{"exit", 0}}}),
       std::string("本机智能体响应过大或不完整")},
      {"output ended before any byte", Json::array({{{"exit", 0}}}), std::string("本机智能体已退出")},
      {"output closed while the harness runs", Json::array({{{"close_output", true}}, {{"sleep", true}}}),
       std::string("本机智能体已退出")},
      {"any JSON value is handed on", Json::array({{{"raw", "[1,\"中\"]\n"}}}), Json::array({1, "中"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto harness = start_scripted(row.script);
    auto received = sidecar_recv(harness);
    if (const auto* expected = std::get_if<Json>(&row.first)) {
      ASSERT_TRUE(received.has_value()) << received.error().text;
      EXPECT_EQ(*received, *expected);
    } else {
      // The streamed text is built only when this assertion fails, that is when a value did
      // arrive, so *received holds a value there. It is cut to 200 bytes because a row can yield 9
      // MiB.
      ASSERT_FALSE(received.has_value()) << write_json(*received).substr(0, 200);
      EXPECT_EQ(received.error().kind, SidecarFailure::harness);
      EXPECT_EQ(received.error().text, std::get<std::string>(row.first));
    }
    // Waits for the child before the next row starts, so each row's process ends within its own
    // iteration.
    sidecar_wait(harness);
  }
}

// Both lines come in one write, so the first receive reads past its own line break. The remainder
// must be kept for the second receive instead of being dropped with the read.
TEST(SidecarFraming, TwoMessagesInOneWriteAreTwoReceives) {
  auto harness = start_scripted(Json::array({{{"raw", "{\"n\":1}\n{\"n\":2}\n"}}}));
  auto first = sidecar_recv(harness);
  auto second = sidecar_recv(harness);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(*first, (Json{{"n", 1}}));
  EXPECT_EQ(*second, (Json{{"n", 2}}));
}

TEST(SidecarFraming, MessagesGoOutCompactWithKeysInByteOrderAndRawUtf8) {
  auto harness = start_scripted(Json::array({{{"echo_lines", 4}}}));
  const Json chunk = Json::parse(R"({"object":"chat.completion.chunk","id":"c1",
      "choices":[{"index":0,"delta":{"content":"多行\n文本"},"finish_reason":null}],"model":"quarvel-sabrel"})");
  const Json sent[] = {
      start_message(Json::array({{{"role", "system"}, {"content", "你好"}}}), Json::array()),
      sse_message(chunk),
      model_end_message(std::vector<std::string>{"先看看", "再说"}),
      tool_result_message(tool_error_result("失败了"), std::nullopt),
  };
  const char* expected[] = {
      R"({"messages":[{"content":"你好","role":"system"}],"tools":[],"type":"start"})",
      R"({"data":{"choices":[{"delta":{"content":"多行\n文本"},"finish_reason":null,"index":0}],"id":"c1","model":"quarvel-sabrel","object":"chat.completion.chunk"},"type":"sse"})",
      R"({"steering":["先看看","再说"],"type":"model_end"})",
      R"({"result":{"error":"失败了"},"type":"tool_result"})",
  };
  // All four messages go out before any reply is read; together they are far smaller than the pipe
  // holds.
  for (const Json& message : sent) ASSERT_TRUE(sidecar_send(harness, message).has_value());
  for (const char* line : expected) {
    auto echo = sidecar_recv(harness);
    ASSERT_TRUE(echo.has_value()) << echo.error().text;
    EXPECT_EQ((*echo)["line"], line);
  }
}

TEST(SidecarFraming, AMessageOverTheLimitIsRefusedAndNothingIsWritten) {
  // frame_message appends one line feed. With a limit of 5, "\"abc\"" (5 bytes) passes and
  // "\"abcd\"" (6 bytes) is refused; with no limit given, the keys come out sorted, a before b.
  EXPECT_EQ(frame_message(Json("abc"), 5), std::optional<std::string>("\"abc\"\n"));
  EXPECT_EQ(frame_message(Json("abcd"), 5), std::nullopt);
  EXPECT_EQ(frame_message(Json{{"b", 1}, {"a", Json::array({true, nullptr})}}), "{\"a\":[true,null],\"b\":1}\n");

  auto harness = start_scripted(Json::array({{{"measure_lines", 2}}}));
  const Json at_limit = Json{{"pad", std::string(kLimit - 10, 'x')}};  // {"pad":"..."} is 10 bytes more
  const Json over = Json{{"pad", std::string(kLimit - 9, 'x')}};
  // over serializes to kLimit + 1 bytes and is refused before anything is written, while at_limit,
  // at kLimit bytes, goes through.
  auto refused = sidecar_send(harness, over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SidecarFailure::harness);
  EXPECT_EQ(refused.error().text, "发送给本机智能体的消息过大");
  ASSERT_TRUE(sidecar_send(harness, at_limit).has_value());
  ASSERT_TRUE(sidecar_send(harness, Json{{"type", "small"}}).has_value());
  auto first = sidecar_recv(harness);
  auto second = sidecar_recv(harness);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // measure_lines reports each line's length. Had any part of the refused message reached the
  // pipe, the first measured line would not be exactly kLimit.
  EXPECT_EQ((*first)["bytes"], kLimit) << "the refused message left no bytes behind";
  EXPECT_EQ((*second)["bytes"], std::string(R"({"type":"small"})").size());
}

// After the exit the receive fails. A send afterwards fails with a text different from the one a
// receive gives for an exited harness.
TEST(SidecarFraming, WritingToAHarnessThatHasGoneFails) {
  auto harness = start_scripted(Json::array({{{"exit", 0}}}));
  auto ended = sidecar_recv(harness);
  ASSERT_FALSE(ended.has_value());
  // The end of its output may come a moment before its input is released.
  ASSERT_TRUE(test::eventually([&] { return test::process_gone(harness.pid()); }));
  auto sent = sidecar_send(harness, Json{{"type", "model_end"}});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text, "本机智能体已关闭");
}

// Both harnesses use a 200 ms message wait. The silent one writes nothing, so the receive waits
// out that time. The deaf one stops reading, so a 4 MiB write (4 << 20 = 4,194,304 bytes) blocks
// and the send times out with its own text.
TEST(SidecarTimeouts, ASilentHarnessAndOneThatStopsReadingRunOutOfTime) {
  // The waits are 30 s in a turn; a short one proves the same paths.
  auto silent = start_scripted(Json::array(), 200ms);
  auto received = sidecar_recv(silent);
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error().kind, SidecarFailure::harness);
  EXPECT_EQ(received.error().text, "等待本机智能体响应超时");

  auto deaf = start_scripted(Json::array({{{"sleep", true}}}), 200ms);
  // More than the pipe holds (1 MiB) together with what the harness read before it slept.
  const Json big = Json{{"pad", std::string(4 << 20, 'x')}};
  auto sent = sidecar_send(deaf, big);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, SidecarFailure::harness);
  EXPECT_EQ(sent.error().text, "本机智能体接收消息超时");
}

// RunBounds holds a stop token and a deadline. An empty script keeps the harness silent, so only
// the run's bounds can end each wait. A deadline 100 ms away fires long before kSidecarMessageWait
// and gives kind run_deadline with empty text, so callers tell it apart from harness failures by
// kind alone.
TEST(SidecarTimeouts, TheRunsCancelAndDeadlineComeBeforeTheHarness) {
  auto harness = start_scripted(Json::array());

  // The run's deadline, earlier than the harness's own wait.
  auto late = sidecar_recv(harness, RunBounds{{}, std::chrono::steady_clock::now() + 100ms});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, SidecarFailure::run_deadline);
  EXPECT_EQ(late.error().text, "");

  std::stop_source cancel;
  // The receive blocks on another thread and request_stop must wake it. The 5 s bound turns a
  // missed wake into a failure instead of a hung test.
  auto blocked = std::async(std::launch::async, [&] { return sidecar_recv(harness, RunBounds{cancel.get_token()}); });
  cancel.request_stop();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto cancelled = blocked.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, SidecarFailure::cancelled);

  // Cancel is looked at first: a send of a cancelled run writes nothing.
  auto sent = sidecar_send(harness, Json{{"type", "model_end"}}, RunBounds{cancel.get_token()});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, SidecarFailure::cancelled);
  // A deadline of now is reached by the time the send checks it, so the send fails with
  // run_deadline.
  auto expired = sidecar_send(harness, Json{{"type", "model_end"}}, RunBounds{{}, std::chrono::steady_clock::now()});
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().kind, SidecarFailure::run_deadline);
}

}  // namespace
}  // namespace quarvel
