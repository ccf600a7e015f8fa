// Reading the gateway's stream: the chunk checks in order, the limits at their edges and one
// over, over loopback against the stand-in gateway with its bytes cut every way.
#include "local_agent/model_reply/model_stream.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gateway_fixture.hpp"

namespace quarvel {
namespace {

using fake::event_stream;
using fake::EventStyle;
using fake::gateway_chunk;
using fake::gateway_usage_chunk;
using fake::GatewayReply;
using test::read_all;

// The error text the reader gives for any stream whose outcome it cannot confirm: a stream cut
// short, a line, event or body over its limit, or a session no longer fresh. The tests compare the
// whole string, so changing the text means changing it here too.
constexpr const char* kUnknown = "UNKNOWN: 模型调用结果未确认，请查看本轮记录和账户用量。";

// A stream of these data texts: whole, then parsed chunk by chunk. True when every event passed
// and the stream ended with "[DONE]".
struct Parsed {
  // Whatever `feed` returned for the whole body; chunks queued before a rejection are still
  // drained below.
  bool ok = true;
  std::vector<Json> chunks;
  bool done = false;
};

// Feeds the whole body in one call, drains every queued chunk and only then reads `done`, so each
// case sees the parser's final state.
Parsed parse_stream(const std::string& body) {
  ModelStreamParser parser;
  Parsed parsed;
  parsed.ok = parser.feed(body);
  while (auto chunk = parser.take_chunk()) parsed.chunks.push_back(std::move(*chunk));
  parsed.done = parser.done();
  return parsed;
}

std::string dumped(const Json& value) { return value.dump(); }

// Appends a stop finish chunk, a default usage chunk and "[DONE]", the tail order that
// TheFinishUsageAndDoneComeInThatOrder requires. The cases can then vary only what comes before
// the finish.
std::string finished_answer(std::vector<std::string> before_finish) {
  before_finish.push_back(dumped(gateway_chunk(Json::object(), "stop")));
  before_finish.push_back(dumped(gateway_usage_chunk()));
  before_finish.push_back("[DONE]");
  return event_stream(before_finish);
}

// Each case changes one member of an otherwise valid chunk. An accepted case must also reach
// "[DONE]", so an acceptance cannot come from the parser simply stopping early.
TEST(ModelStreamParser, ChecksEveryChunk) {
  const std::string text = dumped(gateway_chunk({{"content", "好"}}));
  struct Case {
    const char* name;
    std::function<std::string()> stream;
    bool accepted;
  };
  // Builds a valid text chunk, lets the case mutate it, then places it before the standard finish,
  // usage and "[DONE]" tail.
  auto with = [](std::function<void(Json&)> change) {
    Json chunk = gateway_chunk({{"content", "好"}});
    change(chunk);
    return finished_answer({dumped(chunk)});
  };
  // Notes on the cases: "index 0.0" fails while "index 1" differs only in value, so the index must
  // be the integer 0 and not just a number equal to it. A numeric id passes because only string
  // ids are compared. In "a changed id" the tail chunks keep their default id, so ids that differ
  // between chunks are rejected.
  const std::vector<Case> cases = {
      {"a plain answer", [&] { return finished_answer({text}); }, true},
      {"another of the three models", [&] { return with([](Json& c) { c["model"] = "quarvel-lintra"; }); }, true},
      {"an unknown model", [&] { return with([](Json& c) { c["model"] = "gpt"; }); }, false},
      {"no model", [&] { return with([](Json& c) { c.erase("model"); }); }, false},
      {"another object", [&] { return with([](Json& c) { c["object"] = "chat.completion"; }); }, false},
      {"an error member", [&] { return with([](Json& c) {
                                  // An error member that is an object rejects the chunk, while the
                                  // null error in the next case passes, so only a non-null error
                                  // counts.
                                  c["error"] = {{"message", "x"}};
                                }); }, false},
      {"a null error", [&] { return with([](Json& c) { c["error"] = nullptr; }); }, true},
      {"choices not an array", [&] { return with([](Json& c) { c["choices"] = Json::object(); }); }, false},
      {"two choices", [&] { return with([](Json& c) { c["choices"].push_back(c["choices"][0]); }); }, false},
      {"index 1", [&] { return with([](Json& c) { c["choices"][0]["index"] = 1; }); }, false},
      {"index 0.0", [&] { return with([](Json& c) { c["choices"][0]["index"] = 0.0; }); }, false},
      {"index -1", [&] { return with([](Json& c) { c["choices"][0]["index"] = -1; }); }, false},
      {"no delta", [&] { return with([](Json& c) { c["choices"][0].erase("delta"); }); }, false},
      {"a text delta", [&] { return with([](Json& c) { c["choices"][0]["delta"] = "x"; }); }, false},
      {"an unknown finish reason", [&] { return with([](Json& c) { c["choices"][0]["finish_reason"] = "done"; }); },
       false},
      {"extra members pass", [&] { return with([](Json& c) {
                                     // An unknown member inside a choice does not reject the
                                     // chunk; WebActivityPassesInsideTheChunk depends on this.
                                     c["choices"][0]["web_activity"] = {{"id", "x"}};
                                   }); },
       true},
      {"no id", [&] { return with([](Json& c) { c.erase("id"); }); }, true},
      {"a numeric id is not compared", [&] { return with([](Json& c) { c["id"] = 7; }); }, true},
      {"a changed id", [&] { return with([](Json& c) { c["id"] = "chatcmpl-other"; }); }, false},
      {"an id of 128 bytes",
       [&] {
         // All three chunks share the same 128-byte id, so only the length is under test, and a
         // length of exactly 128 passes.
         Json first = gateway_chunk({{"content", "a"}}, nullptr, "quarvel-mordane", std::string(128, 'i'));
         return event_stream({dumped(first),
                              dumped(gateway_chunk(Json::object(), "stop", "quarvel-mordane", std::string(128, 'i'))),
                              dumped(gateway_usage_chunk(1, 1, "quarvel-mordane", std::string(128, 'i'))), "[DONE]"});
       },
       true},
      {"an id of 129 bytes",
       [&] {
         // One byte longer than the 128-byte id accepted above.
         return finished_answer(
             {dumped(gateway_chunk({{"content", "a"}}, nullptr, "quarvel-mordane", std::string(129, 'i')))});
       },
       false},
      {"a chunk with neither choice nor usage", [&] { return with([](Json& c) { c["choices"] = Json::array(); }); },
       false},
      {"not JSON", [&] { return finished_answer({"{\"choices\":"}); }, false},
      {"a JSON array", [&] { return finished_answer({"[]"}); }, false},
  };
  // `done` is checked only for accepted cases, because a rejected stream may stop at any point.
  for (const auto& c : cases) {
    auto parsed = parse_stream(c.stream());
    EXPECT_EQ(parsed.ok, c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_TRUE(parsed.done) << c.name;
    }
  }
}

// A stream must end with a finish, then usage, then "[DONE]", each exactly once. The usage counts
// must be non-negative integers whose sum equals a non-zero total.
TEST(ModelStreamParser, TheFinishUsageAndDoneComeInThatOrder) {
  const std::string text = dumped(gateway_chunk({{"content", "好"}}));
  const std::string stop = dumped(gateway_chunk(Json::object(), "stop"));
  const std::string usage = dumped(gateway_usage_chunk(10, 2));
  // Swaps only the usage object of a default usage chunk, so each case differs from a valid stream
  // in its counts alone.
  auto usage_of = [](Json counts) {
    Json chunk = gateway_usage_chunk();
    chunk["usage"] = std::move(counts);
    return dumped(chunk);
  };
  struct Case {
    const char* name;
    std::vector<std::string> events;
    bool accepted;
  };
  // On overflow: UINT64_MAX + 2 wraps to 1 in 64-bit arithmetic, so a sum checked with wrapping
  // addition would match the total of 1. The case requires that sum to be rejected. Likewise 3.0
  // is refused even though it is integral, and 3 + 2 = 5 does not match a total of 6.
  const std::vector<Case> cases = {
      {"text, finish, usage, done", {text, stop, usage, "[DONE]"}, true},
      {"finish and usage in one chunk",
       {text, dumped([&] {
          // The finish and the usage may share one chunk, which counts as both steps in their
          // order.
          Json both = gateway_chunk(Json::object(), "stop");
          both["usage"] = gateway_usage_chunk()["usage"];
          return both;
        }()),
        "[DONE]"},
       true},
      {"done before the usage", {text, stop, "[DONE]"}, false},
      {"done before the finish", {text, usage, "[DONE]"}, false},
      {"usage before the finish", {text, usage, stop, "[DONE]"}, false},
      {"a chunk after the usage", {text, stop, usage, text, "[DONE]"}, false},
      {"a choice after the finish", {text, stop, text, usage, "[DONE]"}, false},
      {"an event after done", {text, stop, usage, "[DONE]", text}, false},
      {"done twice", {text, stop, usage, "[DONE]", "[DONE]"}, false},
      {"total 0",
       {text, stop, usage_of({{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}}), "[DONE]"},
       false},
      {"totals that do not add up",
       {text, stop, usage_of({{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 6}}), "[DONE]"},
       false},
      {"a fractional count",
       {text, stop, usage_of({{"prompt_tokens", 3.0}, {"completion_tokens", 2}, {"total_tokens", 5}}), "[DONE]"},
       false},
      {"a negative count",
       {text, stop, usage_of({{"prompt_tokens", -1}, {"completion_tokens", 6}, {"total_tokens", 5}}), "[DONE]"},
       false},
      {"counts that overflow",
       {text, stop, usage_of({{"prompt_tokens", UINT64_MAX}, {"completion_tokens", 2}, {"total_tokens", 1}}), "[DONE]"},
       false},
      {"a usage that is not an object", {text, stop, usage_of("many"), "[DONE]"}, false},
      {"a null usage needs a choice", {text, stop, usage_of(nullptr), "[DONE]"}, false},
  };
  // An ordering fault may surface either as a rejected feed or as a stream that never reaches
  // done. The check requires both `ok` and `done`, so either form counts as a rejection.
  for (const auto& c : cases) {
    auto parsed = parse_stream(event_stream(c.events));
    EXPECT_EQ(parsed.ok && parsed.done, c.accepted) << c.name;
  }
}

// Reaching done in a single feed still leaves the queued chunks in arrival order, with the text
// chunk taken first.
TEST(ModelStreamParser, StopsReadingAtDone) {
  ModelStreamParser parser;
  ASSERT_TRUE(parser.feed(finished_answer({dumped(gateway_chunk({{"content", "好"}}))})));
  EXPECT_TRUE(parser.done());
  EXPECT_EQ(parser.take_chunk().value()["choices"][0]["delta"]["content"], "好");
}

TEST(ModelStreamParser, AStreamHoldsAtMost32768Events) {
  // The smallest chunks that pass, so the limit costs little to reach.
  const std::string text = fake::event_stream_event(
      R"({"object":"chat.completion.chunk","model":"quarvel-lintra","choices":[{"index":0,"delta":{}}]})");
  // Builds `texts` minimal chunks, then the finish, the usage and "[DONE]": that is texts + 3
  // events in all.
  auto events = [&](std::size_t texts) {
    std::string body;
    // The extra 1024 bytes leave room for the tail, so the body is not reallocated while it grows.
    body.reserve(texts * text.size() + 1024);
    for (std::size_t i = 0; i < texts; ++i) body += text;
    return body +
           event_stream({dumped(gateway_chunk(Json::object(), "stop")), dumped(gateway_usage_chunk()), "[DONE]"});
  };
  auto count = [](const std::string& body) {
    ModelStreamParser parser;
    std::size_t chunks = 0;
    // Feeds 16,384-byte slices so that events are cut at arbitrary points, and drains chunks
    // between feeds so the queue does not hold the whole stream.
    for (std::size_t at = 0; at < body.size(); at += 16'384) {
      if (!parser.feed(std::string_view(body).substr(at, 16'384))) return std::optional<std::size_t>();
      while (parser.take_chunk()) ++chunks;
    }
    // A count is returned only when the stream reached "[DONE]"; a rejected feed or an unfinished
    // stream gives nullopt.
    return parser.done() ? std::optional(chunks) : std::nullopt;
  };
  // 32,765 text chunks plus the finish and the usage make 32,767 chunks. Adding "[DONE]" gives
  // 32,768 events, exactly the limit.
  EXPECT_EQ(count(events(32'768 - 3)), 32'767u) << "with the finish, the usage and \"[DONE]\"";
  // 32,766 text chunks plus three tail events make 32,769 events, one over the limit.
  EXPECT_EQ(count(events(32'768 - 2)), std::nullopt);
}

class ModelStreamOverHttp : public test::GatewayTest {
 protected:
  // Scripts the gateway's reply, sends a request and reads the whole stream. If the send fails, it
  // records a failure and returns an empty read so that the calling loop can go on.
  test::StreamRead answer(GatewayReply reply) {
    gateway_->script(std::move(reply));
    auto stream = send();
    if (!stream) {
      ADD_FAILURE() << stream.error();
      return {};
    }
    return read_all(*stream);
  }

  // `write_bytes` sets how many bytes the gateway writes at a time; the "whole" case below passes
  // 0 for an unsplit body.
  test::StreamRead answer_body(std::string body, std::size_t write_bytes = 0) {
    GatewayReply reply;
    reply.body = std::move(body);
    reply.write_bytes = write_bytes;
    return answer(std::move(reply));
  }
};

// The emoji is four bytes long, so one-byte writes cut UTF-8 sequences mid-character. The reply
// must come out the same in every line style and every cut.
TEST_F(ModelStreamOverHttp, ByteByByteWithAnyLineEndGivesTheSameReply) {
  const std::vector<std::string> pieces = {"你好，", "😀", "学习", "伙伴"};
  struct Case {
    const char* name;
    EventStyle style;
    std::size_t write_bytes;
  };
  // In these cases the first field of EventStyle picks CRLF line ends and the second picks a space
  // after "data:".
  const std::vector<Case> cases = {
      {"LF, whole", {false, true}, 0},
      {"LF, byte by byte", {false, true}, 1},
      {"CRLF, byte by byte", {true, true}, 1},
      {"no space after data:, byte by byte", {false, false}, 1},
      {"CRLF without the space, 7 bytes a write", {true, false}, 7},
  };
  for (const auto& c : cases) {
    auto read = answer_body(fake::text_answer(pieces, c.style), c.write_bytes);
    ASSERT_FALSE(read.stream_error) << c.name << ": " << *read.stream_error;
    ASSERT_FALSE(read.reply_error) << c.name << ": " << *read.reply_error;
    EXPECT_EQ(read.reply.text, "你好，😀学习伙伴") << c.name;
    EXPECT_TRUE(read.reply.complete) << c.name;
    // The chunk count must not depend on the line style or on how the bytes are cut.
    EXPECT_EQ(read.chunks.size(), pieces.size() + 3) << c.name;
  }
}

// Two data lines of one event are joined with "\n" before parsing.
TEST_F(ModelStreamOverHttp, TwoDataLinesOfOneEventAreJoinedWithALineFeed) {
  Json chunk = gateway_chunk({{"content", "好"}});
  std::string text = dumped(chunk);
  const auto comma = text.find(',');
  text.insert(comma + 1, "\n");  // JSON allows a line feed between members
  // The chunk's JSON is split across two data lines and sent a byte at a time; after joining, the
  // line feed is only whitespace between members.
  auto read = answer_body(finished_answer({text}), 1);
  ASSERT_FALSE(read.stream_error) << *read.stream_error;
  EXPECT_EQ(read.reply.text, "好");
}

// Every way the stream can stop before a complete "[DONE]" event yields the unknown error rather
// than a partial reply.
TEST_F(ModelStreamOverHttp, AStreamCutShortIsUnknown) {
  const std::string text = dumped(gateway_chunk({{"content", "好"}}));
  const std::string stop = dumped(gateway_chunk(Json::object(), "stop"));
  const std::string usage = dumped(gateway_usage_chunk());
  struct Case {
    const char* name;
    std::string body;
  };
  // "[DONE]" without its blank line never becomes an event, because an event is dispatched only at
  // the blank line that ends it.
  const std::vector<Case> cases = {
      {"ended after the finish", event_stream({text, stop})},
      {"ended after the usage", event_stream({text, stop, usage})},
      {"done without its blank line", event_stream({text, stop, usage}) + "data: [DONE]\n"},
      {"ended mid-line", event_stream({text, stop, usage}) + "data: [DO"},
      {"an empty body", ""},
  };
  for (const auto& c : cases) {
    // Five-byte writes make the cut land inside events.
    auto read = answer_body(c.body, 5);
    ASSERT_TRUE(read.stream_error.has_value()) << c.name;
    EXPECT_EQ(*read.stream_error, kUnknown) << c.name;
  }
}

TEST_F(ModelStreamOverHttp, NothingIsReadAfterDone) {
  // What follows "[DONE]" only comes once the test lets it: a read past "[DONE]" would wait.
  GatewayReply reply;
  const std::string done = finished_answer({dumped(gateway_chunk({{"content", "好"}}))});
  reply.body = done + event_stream({dumped(gateway_chunk({{"content", "多余"}}))});
  // The gateway sends no further bytes after the "[DONE]" event until released. A reader that
  // tried to read on would block, and the extra chunk's text must never reach the reply.
  reply.hold_after_bytes = done.size();
  auto read = answer(reply);
  EXPECT_FALSE(read.stream_error.has_value());
  EXPECT_EQ(read.reply.text, "好");
}

// A comment line of exactly `bytes` bytes, its line feed included.
std::string comment_line(std::size_t bytes) { return ":" + std::string(bytes - 2, 'c') + "\n"; }

// The line limit is 1,048,576 bytes, counting the line end.
TEST_F(ModelStreamOverHttp, ALineMayHoldOneMebibyte) {
  const std::string answer = finished_answer({dumped(gateway_chunk({{"content", "好"}}))});
  auto fits = answer_body(comment_line(1'048'576) + answer);
  EXPECT_FALSE(fits.stream_error.has_value());
  auto over = answer_body(comment_line(1'048'577) + answer);
  ASSERT_TRUE(over.stream_error.has_value());
  EXPECT_EQ(*over.stream_error, kUnknown);
  // 1 + 1,048,573 + 2 = 1,048,576 bytes passes; the 1,048,577-byte line below fails, so CR counts
  // toward the limit.
  auto crlf = answer_body(":" + std::string(1'048'576 - 3, 'c') + "\r\n" + answer);
  EXPECT_FALSE(crlf.stream_error.has_value()) << "CR and LF count as two bytes";
  auto crlf_over = answer_body(":" + std::string(1'048'576 - 2, 'c') + "\r\n" + answer);
  ASSERT_TRUE(crlf_over.stream_error.has_value());
}

TEST_F(ModelStreamOverHttp, AnEventsDataMayHoldOneMebibyte) {
  // One chunk over two data lines; the second line pads the JSON with spaces so that the data,
  // with a line feed after each line, is exactly the size asked for.
  auto padded = [](std::size_t data_bytes) {
    const std::string text = dumped(gateway_chunk({{"content", "好"}}));
    const std::size_t pad = data_bytes - (text.size() + 1) - 1;
    return finished_answer({text + "\n" + std::string(pad, ' ')});
  };
  auto fits = answer_body(padded(1'048'576));
  ASSERT_FALSE(fits.stream_error.has_value()) << *fits.stream_error;
  EXPECT_EQ(fits.reply.text, "好");
  // One byte over the data limit gives the unknown error, even though each data line by itself
  // stays under the line limit.
  auto over = answer_body(padded(1'048'577));
  ASSERT_TRUE(over.stream_error.has_value());
  EXPECT_EQ(*over.stream_error, kUnknown);
}

TEST_F(ModelStreamOverHttp, TheBodyMayHold16Mebibytes) {
  const std::string answer = finished_answer({dumped(gateway_chunk({{"content", "好"}}))});
  // Pads the body with comment lines of at most 1,000,000 bytes, under the line limit. A one-byte
  // remainder cannot form a comment line, which needs ":" and "\n", so it is sent as a bare "\n",
  // a blank line.
  auto padded = [&](std::size_t total) {
    std::string body;
    std::size_t left = total - answer.size();
    while (left > 0) {
      const std::size_t line = std::min<std::size_t>(left, 1'000'000);
      body += line >= 2 ? comment_line(line) : std::string(line, '\n');
      left -= line;
    }
    return body + answer;
  };
  auto fits = answer_body(padded(16'777'216));
  ASSERT_FALSE(fits.stream_error.has_value()) << *fits.stream_error;
  EXPECT_EQ(fits.reply.text, "好");
  // A body one byte over 16,777,216 bytes is refused with the unknown error.
  auto over = answer_body(padded(16'777'217));
  ASSERT_TRUE(over.stream_error.has_value());
  EXPECT_EQ(*over.stream_error, kUnknown);
}

// A choice carrying web activity passes through in `chunks` unchanged, and only content deltas
// make up the reply text.
TEST_F(ModelStreamOverHttp, WebActivityPassesInsideTheChunk) {
  Json activity = gateway_chunk(Json::object());
  activity["choices"][0]["web_activity"] = {{"toolName", "web_search"},
                                            {"id", "6f9619ff-8b86-4011-b42d-00cf4fc964ff"},
                                            {"output", {{"results", Json::array()}}}};
  auto read = answer_body(finished_answer({dumped(activity), dumped(gateway_chunk({{"content", "查到了"}}))}));
  ASSERT_FALSE(read.stream_error) << *read.stream_error;
  ASSERT_FALSE(read.chunks.empty());
  EXPECT_EQ(read.chunks[0]["choices"][0]["web_activity"]["toolName"], "web_search");
  EXPECT_EQ(read.reply.text, "查到了");
}

// A content_filter finish still completes the stream in order, but the reply built from it is
// refused with a reply error, not a stream error.
TEST_F(ModelStreamOverHttp, AContentFilterPassesTheStreamButNotTheReply) {
  auto read = answer_body(
      event_stream({dumped(gateway_chunk({{"content", "部分"}})),
                    dumped(gateway_chunk(Json::object(), "content_filter")), dumped(gateway_usage_chunk()), "[DONE]"}));
  EXPECT_FALSE(read.stream_error.has_value());
  ASSERT_TRUE(read.reply_error.has_value());
  EXPECT_EQ(*read.reply_error, "模型返回的工具调用或回复格式无效");
}

// Freshness is checked on every chunk read, not only when the request is sent.
TEST_F(ModelStreamOverHttp, EveryChunkNeedsTheSessionStill) {
  GatewayReply slow_second;
  slow_second.body = fake::text_answer({"一", "二"});
  slow_second.write_bytes = 1;
  gateway_->script(slow_second);
  auto stream = send();
  ASSERT_TRUE(stream.has_value()) << stream.error();
  auto first = read_model_stream(*stream);
  // The outer value is an unfailed read and the inner one is a chunk; both are needed before the
  // clock moves.
  ASSERT_TRUE(first.has_value() && first->has_value());
  // 300 seconds later, the next read must fail with the unknown error even though the gateway is
  // still sending.
  clock_.advance(std::chrono::seconds(300));  // the session is no longer fresh
  auto next = read_model_stream(*stream);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), kUnknown);
}

}  // namespace
}  // namespace quarvel
