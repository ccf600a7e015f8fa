// MCP sessions against the stand-in servers: what the model is given of their listings and
// tool results, and every text a server's misbehaviour leads to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_agent/mcp/mcp_fixture.hpp"
#include "support/closed_port.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/mcp_texts.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;
using fake::McpScript;
using std::chrono::milliseconds;

// One reply scripted for the operation (tools/list, or tools/call of echo("x")), and what the
// session must give: an error text, or success with this result (any result when null).
struct ReplyCase {
  const char* name;
  McpScript script;
  // Empty means the session must succeed.
  std::string_view error{};
  Json result = nullptr;
};

std::string reply_text(const Json& id, const Json& result) { return fake::jsonrpc_result_text(id, result); }

// count tools named t0, t1, …, each with the minimal inputSchema {"type":"object"}, for the
// 256-tool limit.
Json tools_of(std::size_t count) {
  Json tools = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    tools.push_back(Json{{"name", "t" + std::to_string(i)}, {"inputSchema", {{"type", "object"}}}});
  }
  return tools;
}

// A one-tool listing whose tool array, as the client writes it, takes exactly `bytes` bytes.
Json listing_of_bytes(std::size_t bytes) {
  // The frame is the array with an empty description, 48 bytes. The description is filled with
  // bytes − 48 'd's, so 98,304 gives 98,256 of them. bytes must be at least 48, or the unsigned
  // subtraction wraps.
  const std::string frame = R"([{"description":"","inputSchema":{},"name":"t"}])";
  return Json{{"tools", Json::array({Json{{"name", "t"},
                                          {"inputSchema", Json::object()},
                                          {"description", std::string(bytes - frame.size(), 'd')}}})}};
}

// A JSON body of exactly `bytes` bytes answering id 2 with `result` (blanks after the value).
std::string body_of_bytes(const Json& result, std::size_t bytes) {
  // Answers id 2, the id the operation's reply must carry: replies with id 1 or 3 count as
  // mismatches.
  std::string body = reply_text(2, result);
  // bytes must not be below the reply's own size. Trailing blanks after the value still count
  // toward the reply's size limit.
  body.append(bytes - body.size(), ' ');
  return body;
}

// An event stream of exactly `bytes` bytes: notifications of about 1,000 bytes, then the reply.
std::string stream_of_bytes(const Json& result, std::size_t bytes) {
  // The reply event comes last, so every notification before it must be read and skipped within
  // the same byte limit.
  const std::string reply = "data: " + reply_text(2, result) + "\n\n";
  std::string stream;
  const std::string note =
      "data: " + Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", std::string(960, 'n')}}.dump() + "\n\n";
  while (stream.size() + note.size() + reply.size() + 8 <= bytes) stream += note;
  stream += ":" + std::string(bytes - stream.size() - reply.size() - 3, 'c') + "\n\n";  // a comment fills the rest
  return stream + reply;
}

// `depth` levels of nesting in all, the JSON-RPC message itself counted: a listing whose one
// tool's inputSchema holds the rest.
std::string nested_listing(std::size_t depth) {
  std::string schema;
  // Four levels sit outside the schema, so depth 127 gives 123 {"a": objects, and the innermost 1
  // is at level 127.
  const std::size_t inner = depth - 4;  // message, result, tools, the tool
  for (std::size_t i = 0; i < inner; ++i) schema += R"({"a":)";
  schema += "1";
  for (std::size_t i = 0; i < inner; ++i) schema += "}";
  return R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"t","inputSchema":)" + schema + "}]}}";
}

// The shape of a successful call: the tool's name, the output text, and whether the output was
// cut.
Json call_result(std::string output, bool truncated = false) {
  return Json{{"tool", "echo"}, {"output", std::move(output)}, {"truncated", truncated}};
}

class McpSession : public test::McpFixture {
 protected:
  // Scripts c.script on the "json" server, then runs tools/call of echo("x") or tools/list with
  // empty arguments.
  void expect(const ReplyCase& c, bool call_operation) {
    mcp_.script("json", c.script);
    auto got = call_operation ? call("json", echo("x")) : list("json");
    if (!c.error.empty()) {
      EXPECT_EQ(test::error_of(got), c.error) << c.name;
    } else if (!got) {
      ADD_FAILURE() << c.name << ": " << got.error();
    } else if (!c.result.is_null()) {
      EXPECT_EQ(*got, c.result) << c.name;
    }
  }
};

TEST_F(McpSession, ListsAndCallsOverJsonAndEventStreams) {
  // Replies as JSON, as an event stream and from a server without sessions must all give the same
  // listing and the same results.
  for (const char* server : {"json", "sse", "plain"}) {
    auto listed = list(server);
    ASSERT_TRUE(listed.has_value()) << server << ": " << listed.error();
    EXPECT_EQ(*listed, demo_listing()) << server;

    auto echoed = call(server, echo("你好"));
    ASSERT_TRUE(echoed.has_value()) << server << ": " << echoed.error();
    EXPECT_EQ(*echoed, call_result("你好")) << server;

    // A text item wins over structuredContent.
    auto added = call(server, Json{{"tool", "add"}, {"arguments", {{"a", 2}, {"b", 3}}}});
    ASSERT_TRUE(added.has_value()) << server << ": " << added.error();
    // The output is the text item "5", not structuredContent written out as JSON.
    EXPECT_EQ((*added)["output"], "5") << server;
  }
  EXPECT_EQ(mcp_.open_sessions("json"), 0u);  // each session ended with its DELETE
  // "plain" is not checked, since it hands out no sessions.
  EXPECT_EQ(mcp_.open_sessions("sse"), 0u);
}

TEST_F(McpSession, PagesWithTheServersCursors) {
  // The two demo tools and 5 extra make 7. With pages of 3, that gives 3, 3 and 1 tools, behind
  // the cursors page:1 and page:2, and a null nextCursor on the last page.
  mcp_.add_server({.name = "paged", .extra_tools = 5, .page_size = 3});
  auto first = list("paged");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["tools"].size(), 3u);
  EXPECT_EQ((*first)["nextCursor"], "page:1");
  auto second = list("paged", Json{{"cursor", "page:1"}});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)["tools"][0]["name"], "tool-002");
  EXPECT_EQ((*second)["tools"].size(), 3u);
  auto last = list("paged", Json{{"cursor", "page:2"}});
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_EQ((*last)["tools"].size(), 1u);
  EXPECT_EQ((*last)["nextCursor"], nullptr);
  // A cursor the server does not know is its JSON-RPC error.
  EXPECT_EQ(test::error_of(list("paged", Json{{"cursor", "page:9"}})), "MCP 错误：Invalid cursor");
  // Without a cursor the params are empty.
  const auto sent = mcp_.requests("paged");
  // Each session sends initialize, notifications/initialized, tools/list and DELETE. Index 2 is
  // therefore the first session's listing and index 6 the second's.
  EXPECT_EQ(Json::parse(sent[2].body)["params"], Json::object());
  EXPECT_EQ(Json::parse(sent[6].body)["params"], (Json{{"cursor", "page:1"}}));
}

TEST_F(McpSession, ShapesListingsAndRefusesPagesTooBigOrMalformed) {
  // The limits are 256 tools, tool names of 1 to 128 bytes, and 98,304 bytes for the written tool
  // array. Shaping keeps only name, description and inputSchema. A missing description becomes
  // null and a missing nextCursor is added as null. A null inputSchema counts as missing. When the
  // first tool has no schema and the second has an empty name, the first tool's fault gives the
  // text.
  const ReplyCase cases[] = {
      {"256 tools", {.on = "tools/list", .result = Json{{"tools", tools_of(256)}}}, {}},
      {"257 tools", {.on = "tools/list", .result = Json{{"tools", tools_of(257)}}}, texts::kMcpTooManyTools},
      {"a name of 128 bytes",
       {.on = "tools/list", .result = Json{{"tools", {{{"name", std::string(128, 'n')}, {"inputSchema", Json::object()}}}}}},
       {},
       Json{{"tools", {{{"name", std::string(128, 'n')}, {"description", nullptr}, {"inputSchema", Json::object()}}}},
            {"nextCursor", nullptr}}},
      {"a name of 129 bytes",
       {.on = "tools/list", .result = Json{{"tools", {{{"name", std::string(129, 'n')}, {"inputSchema", Json::object()}}}}}},
       texts::kMcpListedNameInvalid},
      {"an empty name",
       {.on = "tools/list", .result = Json{{"tools", {{{"name", ""}, {"inputSchema", Json::object()}}}}}},
       texts::kMcpListedNameInvalid},
      {"a numeric name", {.on = "tools/list", .result = Json{{"tools", {{{"name", 7}, {"inputSchema", Json::object()}}}}}},
       texts::kMcpListedNameInvalid},
      {"a tool that is no object", {.on = "tools/list", .result = Json{{"tools", {"echo"}}}}, texts::kMcpListedNameInvalid},
      {"a null inputSchema", {.on = "tools/list", .result = Json{{"tools", {{{"name", "t"}, {"inputSchema", nullptr}}}}}},
       texts::kMcpListedSchemaMissing},
      {"no inputSchema", {.on = "tools/list", .result = Json{{"tools", {{{"name", "t"}}}}}}, texts::kMcpListedSchemaMissing},
      {"the first bad tool decides",
       {.on = "tools/list",
        .result = Json{{"tools", {{{"name", "t"}}, {{"name", ""}, {"inputSchema", Json::object()}}}}}},
       texts::kMcpListedSchemaMissing},
      {"no tools member", {.on = "tools/list", .result = Json::object()}, texts::kMcpListingMissing},
      {"tools not an array", {.on = "tools/list", .result = Json{{"tools", Json::object()}}}, texts::kMcpListingMissing},
      {"a result that is no object", {.on = "tools/list", .result = Json::array()}, texts::kMcpListingMissing},
      {"other members dropped, descriptions and cursors of any kind kept",
       {.on = "tools/list",
        .result = Json{{"tools", {{{"name", "t"}, {"inputSchema", {{"type", "object"}}}, {"description", 5}, {"title", "T"}}}},
                       {"nextCursor", Json{{"page", 2}}},
                       {"_meta", "x"}}},
       {},
       Json{{"tools", {{{"name", "t"}, {"description", 5}, {"inputSchema", {{"type", "object"}}}}}},
            {"nextCursor", {{"page", 2}}}}},
      {"a listing of 98,304 bytes", {.on = "tools/list", .result = listing_of_bytes(98'304)}, {}},
      {"a listing of 98,305 bytes", {.on = "tools/list", .result = listing_of_bytes(98'305)}, texts::kMcpListingTooLarge},
  };
  for (const auto& c : cases) expect(c, false);
}

TEST_F(McpSession, ReadsRepliesByTheirMediaTypeIdAndSize) {
  const Json listing{{"tools", Json::array()}};
  // What the session gives for the empty listing: nextCursor is added as null.
  const Json shaped{{"tools", Json::array()}, {"nextCursor", nullptr}};
  const std::string good = reply_text(2, listing);
  const std::string long_message = "MCP 错误：" + std::string(300, 'x');
  // The media type may have blanks around it and parameters after it, but a missing type,
  // text/plain or a control byte is refused. The id must be the number 2, not "2" or 2.0. A
  // JSON-RPC error's message follows "MCP 错误：" and is cut to 300 characters. An error that is null
  // or has no message gives "请求失败", even next to a result. Nesting of 127 levels passes, 128 does
  // not, and neither do 131,000 brackets. Bodies may reach 262,144 bytes.
  const ReplyCase cases[] = {
      {"blanks around the type", {.on = "tools/list", .content_type = " application/json ;q=1", .body = good}, {}, shaped},
      {"text/plain", {.on = "tools/list", .content_type = "text/plain", .body = good}, texts::kMcpFormatUnsupported},
      {"no content type", {.on = "tools/list", .content_type = "", .body = good}, texts::kMcpFormatUnsupported},
      {"a DEL byte in the type", {.on = "tools/list", .content_type = "application/json;\x7f", .body = good},
       texts::kMcpFormatUnsupported},
      {"id 2", {.on = "tools/list", .body = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"}, {}, shaped},
      {"id \"2\"", {.on = "tools/list", .body = R"({"jsonrpc":"2.0","id":"2","result":{"tools":[]}})"}, texts::kMcpIdMismatch},
      {"id 2.0", {.on = "tools/list", .body = R"({"jsonrpc":"2.0","id":2.0,"result":{"tools":[]}})"}, texts::kMcpIdMismatch},
      {"id 1", {.on = "tools/list", .body = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"}, texts::kMcpIdMismatch},
      {"no id", {.on = "tools/list", .body = R"({"jsonrpc":"2.0","method":"notifications/message"})"}, texts::kMcpIdMismatch},
      {"JSON-RPC 1.0", {.on = "tools/list", .body = R"({"jsonrpc":"1.0","id":2,"result":{}})"}, texts::kMcpProtocolInvalid},
      {"a batch", {.on = "tools/list", .body = "[" + good + "]"}, texts::kMcpProtocolInvalid},
      {"neither result nor error", {.on = "tools/list", .body = R"({"jsonrpc":"2.0","id":2})"}, texts::kMcpResultMissing},
      {"an error with a message", {.on = "tools/list", .error = Json{{"code", -32000}, {"message", "服务忙"}}},
       "MCP 错误：服务忙"},
      {"an error without a message", {.on = "tools/list", .error = Json{{"code", -32000}}}, "MCP 错误：请求失败"},
      {"a null error", {.on = "tools/list", .body = R"({"jsonrpc":"2.0","id":2,"error":null,"result":{}})"},
       "MCP 错误：请求失败"},
      {"a long message keeps 300 characters", {.on = "tools/list", .error = Json{{"message", std::string(301 * 3, 'x')}}},
       long_message},
      {"not JSON", {.on = "tools/list", .body = "{"}, texts::kMcpJsonInvalid},
      {"invalid UTF-8", {.on = "tools/list", .body = "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[],\"x\":\"\xff\"}}"},
       texts::kMcpJsonInvalid},
      {"127 levels", {.on = "tools/list", .body = nested_listing(127)}, {}},
      {"128 levels", {.on = "tools/list", .body = nested_listing(128)}, texts::kMcpJsonInvalid},
      {"131,000 levels inside the cap",
       {.on = "tools/list", .body = std::string(131'000, '[') + std::string(131'000, ']')}, texts::kMcpJsonInvalid},
      {"262,144 bytes", {.on = "tools/list", .body = body_of_bytes(listing, 262'144), .piece_bytes = 4096}, {}, shaped},
      {"262,145 bytes", {.on = "tools/list", .body = body_of_bytes(listing, 262'145), .piece_bytes = 4096},
       texts::kMcpReplyTooLarge},
      {"dropped mid-body", {.on = "tools/list", .body = good, .drop_after_bytes = 10}, texts::kMcpReplyInterrupted},
  };
  for (const auto& c : cases) expect(c, false);
}

TEST_F(McpSession, ReadsEventStreamsUpToTheReply) {
  const Json listing{{"tools", Json::array()}};
  const Json shaped{{"tools", Json::array()}, {"nextCursor", nullptr}};
  const std::string reply = reply_text(2, listing);
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})";
  // An event-stream reply whose stream closes once the body is sent. pieces, when given, splits
  // the body into writes of that many bytes.
  auto stream = [](std::string body, std::size_t pieces = 0) {
    return McpScript{.on = "tools/list", .body = std::move(body), .event_stream = true, .stream_ends = true, .piece_bytes = pieces};
  };
  // Replies for other ids and notifications are skipped until the reply with id 2 arrives. A
  // stream that ends without that reply gives kMcpStreamWithoutReply. An event that is not JSON
  // gives kMcpEventInvalid. A JSON message that is not JSON-RPC stops reading at once with
  // kMcpProtocolInvalid, even though a good reply follows.
  const ReplyCase cases[] = {
      {"a reply for another id is skipped",
       stream("data: " + reply_text(1, Json::object()) + "\n\ndata: " + reply + "\n\n"), {}, shaped},
      {"a reply over two data lines", stream("data: {\"jsonrpc\":\"2.0\",\ndata: \"id\":2,\"result\":{\"tools\":[]}}\n\n"), {}, shaped},
      {"CRLF lines, no blanks", stream("data:" + reply + "\r\n\r\n"), {}, shaped},
      {"one byte at a time", stream("id: 1\ndata:\n\ndata: " + note + "\n\ndata: " + reply + "\n\n", 1), {}, shaped},
      {"a stream that ends after a notification", stream("data: " + note + "\n\n"), texts::kMcpStreamWithoutReply},
      {"an event that is no JSON", stream("data: {\n\ndata: " + reply + "\n\n"), texts::kMcpEventInvalid},
      {"a message that is no JSON-RPC ends it", stream("data: {\"method\":\"x\"}\n\ndata: " + reply + "\n\n"),
       texts::kMcpProtocolInvalid},
      {"an error reply", stream("data: " + note + "\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"message\":\"no\"}}\n\n"),
       "MCP 错误：no"},
      {"an event-stream type with a charset",
       McpScript{.on = "tools/list", .content_type = "text/event-stream;charset=utf-8", .body = "data: " + reply + "\n\n",
                 .event_stream = true, .stream_ends = true},
       {}, shaped},
      {"262,144 bytes over many events", stream(stream_of_bytes(listing, 262'144), 4096), {}, shaped},
      {"262,145 bytes over many events", stream(stream_of_bytes(listing, 262'145), 4096), texts::kMcpReplyTooLarge},
      {"131,000 levels in an event", stream("data: " + std::string(131'000, '[') + std::string(131'000, ']') + "\n\n", 8192),
       texts::kMcpEventInvalid},
  };
  for (const auto& c : cases) expect(c, false);
}

TEST_F(McpSession, ShapesToolResultsAsOneText) {
  // Scripts the tools/call reply with this result.
  auto result = [](Json value) { return McpScript{.on = "tools/call", .result = std::move(value)}; };
  auto text = [](std::string value) { return Json{{"type", "text"}, {"text", std::move(value)}}; };
  const std::string eight_k(8192, 'a');
  const std::string first_text(480, 'e');
  const std::string wide(8193, 'x');
  std::string chinese;
  // "文" is three bytes in UTF-8, so the cut at 8,192 characters keeps 24,576 bytes. The limit is
  // counted in characters.
  for (int i = 0; i < 8193; ++i) chinese += "文";
  // Text items are joined by LF. Items without text and plain strings are skipped, and an item's
  // type is never looked at. Blanks around the output are trimmed, the ideographic space included.
  // Without a text item, structuredContent is written out as JSON, even a null one. When there is
  // nothing, the output is empty. Only non-text items give kMcpNonTextOutput. A boolean isError
  // turns the first text, cut to 480 characters, into the error, or gives kMcpToolFailed without a
  // text.
  const ReplyCase cases[] = {
      {"texts joined by LF, their type not looked at",
       result(Json{{"content", {text("a"), Json{{"type", "image"}, {"data", "AAAA"}}, Json{{"text", "b"}}, "c"}}}),
       {}, call_result("a\nb")},
      {"blanks around the output go", result(Json{{"content", {text("  \n你好\u3000 ")}}}), {}, call_result("你好")},
      {"8,192 characters", result(Json{{"content", {text(" " + eight_k + " ")}}}), {}, call_result(eight_k)},
      {"8,193 characters", result(Json{{"content", {text(wide)}}}), {}, call_result(wide.substr(0, 8192), true)},
      {"8,193 Chinese characters", result(Json{{"content", {text(chinese)}}}), {}, call_result(chinese.substr(0, 8192 * 3), true)},
      {"structuredContent without text", result(Json{{"content", Json::array()}, {"structuredContent", {{"a", 1}, {"b", "二"}}}}),
       {}, call_result(R"({"a":1,"b":"二"})")},
      {"a null structuredContent", result(Json{{"structuredContent", nullptr}}), {}, call_result("null")},
      {"only other items", result(Json{{"content", {Json{{"type", "image"}, {"data", "AAAA"}}}}}),
       {}, call_result(std::string(texts::kMcpNonTextOutput))},
      {"an empty content list", result(Json{{"content", Json::array()}}), {}, call_result("")},
      {"a result that is no object", result(Json("done")), {}, call_result("")},
      {"isError with a text", result(Json{{"isError", true}, {"content", {text(std::string(481, 'e')), text("second")}}}),
       first_text},
      {"isError without a text", result(Json{{"isError", true}, {"content", Json::array()}}), texts::kMcpToolFailed},
      {"isError written as a string is no error", result(Json{{"isError", "true"}, {"content", {text("fine")}}}),
       {}, call_result("fine")},
      {"a JSON-RPC error is the server's refusal", McpScript{.on = "tools/call", .error = Json{{"message", "bad arguments"}}},
       "MCP 错误：bad arguments"},
  };
  for (const auto& c : cases) expect(c, true);
}

TEST_F(McpSession, ACallWhoseReplyIsLostMayHaveRunAndIsNeverSentAgain) {
  // 300 ms per request, so the 5-second delay and the held body run out quickly.
  limits_.request = milliseconds(300);
  const std::string good = reply_text(2, Json{{"content", Json::array()}});
  // Every failure after tools/call went out gives kMcpCallUnconfirmed, whatever it was: a dropped
  // connection, a bad status, a stall, a malformed reply, the wrong id, too large a reply, or a
  // stream without the reply.
  const ReplyCase cases[] = {
      {"dropped right after the request", {.on = "tools/call", .drop_after_reading = true}, texts::kMcpCallUnconfirmed},
      {"status 500", {.on = "tools/call", .status = 500}, texts::kMcpCallUnconfirmed},
      {"status 404 with the session's id", {.on = "tools/call", .status = 404}, texts::kMcpCallUnconfirmed},
      {"dropped mid-body", {.on = "tools/call", .body = good, .drop_after_bytes = 12}, texts::kMcpCallUnconfirmed},
      {"a stall before the head", {.on = "tools/call", .delay = milliseconds(5000)}, texts::kMcpCallUnconfirmed},
      {"a stall mid-body", {.on = "tools/call", .body = good, .hold_after_bytes = 12}, texts::kMcpCallUnconfirmed},
      {"not JSON", {.on = "tools/call", .body = "{"}, texts::kMcpCallUnconfirmed},
      {"another id", {.on = "tools/call", .body = reply_text(3, Json::object())}, texts::kMcpCallUnconfirmed},
      {"no result", {.on = "tools/call", .body = R"({"jsonrpc":"2.0","id":2})"}, texts::kMcpCallUnconfirmed},
      {"an unsupported type", {.on = "tools/call", .content_type = "text/html"}, texts::kMcpCallUnconfirmed},
      {"too large", {.on = "tools/call", .body = body_of_bytes(Json::object(), 262'145)}, texts::kMcpCallUnconfirmed},
      {"a stream without the reply",
       {.on = "tools/call", .body = "data: {\"jsonrpc\":\"2.0\",\"method\":\"m\"}\n\n", .event_stream = true, .stream_ends = true},
       texts::kMcpCallUnconfirmed},
  };
  for (const auto& c : cases) {
    const std::size_t before = count("json", "tools/call");
    expect(c, true);
    // Exactly one more tools/call per case shows that the session never resends a call whose
    // outcome it does not know.
    EXPECT_EQ(count("json", "tools/call"), before + 1) << c.name;
    // Lets go of replies held by hold_after_bytes, before the next case scripts the server again.
    mcp_.release_holds();
  }
}

TEST_F(McpSession, ChecksTheOperationsArgumentsAfterOpeningTheSession) {
  struct Refusal {
    McpOperation operation;
    Json arguments;
    std::string_view text;
  };
  // A cursor must be a string of up to 2,048 bytes, so null or a number is refused. A tool name
  // must be a string of 1 to 128 bytes. The arguments must be an object, so a missing, array or
  // null value is refused. Arguments that are not an object at all give the tool-name text.
  const Refusal cases[] = {
      {McpOperation::list, Json{{"cursor", nullptr}}, texts::kMcpCursorInvalid},
      {McpOperation::list, Json{{"cursor", 7}}, texts::kMcpCursorInvalid},
      {McpOperation::list, Json{{"cursor", std::string(2049, 'c')}}, texts::kMcpCursorInvalid},
      {McpOperation::call, Json{{"arguments", Json::object()}}, texts::kMcpToolNameInvalid},
      {McpOperation::call, Json{{"tool", ""}, {"arguments", Json::object()}}, texts::kMcpToolNameInvalid},
      {McpOperation::call, Json{{"tool", std::string(129, 't')}, {"arguments", Json::object()}}, texts::kMcpToolNameInvalid},
      {McpOperation::call, Json{{"tool", 5}, {"arguments", Json::object()}}, texts::kMcpToolNameInvalid},
      {McpOperation::call, Json{{"tool", "echo"}}, texts::kMcpToolArgumentsInvalid},
      {McpOperation::call, Json{{"tool", "echo"}, {"arguments", Json::array()}}, texts::kMcpToolArgumentsInvalid},
      {McpOperation::call, Json{{"tool", "echo"}, {"arguments", nullptr}}, texts::kMcpToolArgumentsInvalid},
      {McpOperation::call, Json("echo"), texts::kMcpToolNameInvalid},
  };
  for (const auto& c : cases) {
    const std::size_t seen = mcp_.requests("json").size();
    // Called directly, not through list() or call(), so that each case can pick the operation.
    auto got = run_mcp_session(mcp_.url("json"), c.operation, c.arguments, {}, limits_);
    EXPECT_EQ(test::error_of(got), c.text) << c.arguments.dump();
    const auto all = log("json");
    // Drops the requests of earlier cases, so that only this session's are compared.
    const std::vector<std::pair<std::string, int>> after(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    // The session is opened and closed with DELETE, but no operation request is sent for arguments
    // it refused.
    EXPECT_EQ(after, (std::vector<std::pair<std::string, int>>{
                         {"initialize", 200}, {"notifications/initialized", 202}, {"DELETE", 200}}))
        << c.arguments.dump();
  }
  // At the limits: a cursor of 2,048 bytes goes to the server; a tool name of 128 bytes too.
  EXPECT_EQ(test::error_of(list("json", Json{{"cursor", std::string(2048, 'c')}})), "MCP 错误：Invalid cursor");
  // A name of exactly 128 bytes is sent. The server's unknown-tool error comes back after "MCP
  // 错误：".
  EXPECT_EQ(test::error_of(call("json", Json{{"tool", std::string(128, 't')}, {"arguments", Json::object()}})),
            "MCP 错误：Unknown tool: " + std::string(128, 't'));
}

TEST_F(McpSession, GivesEachOpeningStepItsText) {
  // 300 ms per request, so the 5-second stalls time out quickly.
  limits_.request = milliseconds(300);
  struct Opening {
    const char* name;
    McpScript script;
    std::string_view text;
    std::vector<std::string> sent;  // what reached the server
  };
  const std::vector<std::string> init_only = {"initialize"};
  // A failure before a usable session id means no DELETE. That covers a dropped, stalled, refused
  // or cut-off initialize, and a session id that is empty or holds a blank. A missing or null
  // tools capability gives kMcpNoTools after DELETE. Any failure after initialize also ends with
  // DELETE. HTTP 500 on initialize reads "MCP 连接失败（HTTP 500）", but on the listing it reads "MCP
  // 服务返回 HTTP 500".
  const Opening cases[] = {
      {"initialize dropped", {.on = "initialize", .drop_after_reading = true}, texts::kMcpUnreachable, init_only},
      {"initialize stalled", {.on = "initialize", .delay = milliseconds(5000)}, texts::kMcpUnreachable, init_only},
      {"initialize answered 500", {.on = "initialize", .status = 500}, "MCP 连接失败（HTTP 500）", init_only},
      {"initialize refused", {.on = "initialize", .error = Json{{"message", "未授权"}}}, "MCP 错误：未授权", init_only},
      {"initialize cut off", {.on = "initialize", .drop_after_bytes = 5}, texts::kMcpReplyInterrupted, init_only},
      {"a session id with a blank", {.on = "initialize", .session_id = "a b"}, texts::kMcpSessionIdInvalid, init_only},
      {"an empty session id", {.on = "initialize", .headers = {{"Mcp-Session-Id", ""}}, .session_id = ""},
       texts::kMcpSessionIdInvalid, init_only},
      {"no tools capability",
       {.on = "initialize", .result = Json{{"protocolVersion", "2025-11-25"}, {"capabilities", {{"prompts", Json::object()}}}}},
       texts::kMcpNoTools, {"initialize", "DELETE"}},
      {"a null tools capability",
       {.on = "initialize", .result = Json{{"protocolVersion", "2025-11-25"}, {"capabilities", {{"tools", nullptr}}}}},
       texts::kMcpNoTools, {"initialize", "DELETE"}},
      {"the notification dropped", {.on = "notifications/initialized", .drop_after_reading = true},
       texts::kMcpInitializeFailed, {"initialize", "notifications/initialized", "DELETE"}},
      {"the notification refused", {.on = "notifications/initialized", .status = 400}, texts::kMcpInitializeRefused,
       {"initialize", "notifications/initialized", "DELETE"}},
      {"the listing dropped", {.on = "tools/list", .drop_after_reading = true}, texts::kMcpListUnreachable,
       {"initialize", "notifications/initialized", "tools/list", "DELETE"}},
      {"the listing stalled", {.on = "tools/list", .delay = milliseconds(5000)}, texts::kMcpListUnreachable,
       {"initialize", "notifications/initialized", "tools/list", "DELETE"}},
      {"the listing answered 500", {.on = "tools/list", .status = 500}, "MCP 服务返回 HTTP 500",
       {"initialize", "notifications/initialized", "tools/list", "DELETE"}},
      {"the listing stalled mid-body", {.on = "tools/list", .hold_after_bytes = 5}, texts::kMcpReplyInterrupted,
       {"initialize", "notifications/initialized", "tools/list", "DELETE"}},
  };
  for (const auto& c : cases) {
    const std::size_t seen = mcp_.requests("json").size();
    mcp_.script("json", c.script);
    EXPECT_EQ(test::error_of(list("json")), c.text) << c.name;
    std::vector<std::string> sent;
    const auto all = log("json");
    // Keeps only the method names of this case's requests. Statuses are not compared here.
    for (std::size_t i = seen; i < all.size(); ++i) sent.push_back(all[i].first);
    EXPECT_EQ(sent, c.sent) << c.name;
    mcp_.release_holds();
  }
  // A port with nothing listening gives kMcpUnreachable.
  test::ClosedPort closed;
  EXPECT_EQ(test::error_of(run_mcp_session(closed.base_url() + "mcp", McpOperation::list, Json::object(), {}, limits_)),
            texts::kMcpUnreachable);
  // Plain http to a host that is not local gives the endpoint check's refusal text.
  EXPECT_EQ(test::error_of(run_mcp_session("http://example.com/mcp", McpOperation::list, Json::object(), {}, limits_)),
            texts::kMcpEndpointRefused);
}

TEST_F(McpSession, StopsAtOnceOnCancelOrDeadlineAndSendsNothingMore) {
  // A listing held before its head: the cancel text, no DELETE.
  {
    std::stop_source cancel;
    // A 10-second delay outlasts the wait, so the listing is still pending when the cancel comes.
    mcp_.script("json", {.on = "tools/list", .delay = milliseconds(10'000)});
    std::optional<Result<Json>> got;
    std::thread session([&] { got = list("json", Json::object(), McpStop{cancel.get_token()}); });
    ASSERT_TRUE(test::eventually([&] { return count("json", "tools/list") == 1 && mcp_.holding() == 1; }));
    cancel.request_stop();
    session.join();
    EXPECT_EQ(test::error_of(*got), texts::kRunStopped);
    // After a stop the session sends nothing more, not even the DELETE.
    EXPECT_EQ(count("json", "DELETE"), 0u);
    mcp_.release_holds();
    ASSERT_TRUE(test::eventually([&] { return mcp_.holding() == 0; }));
  }
  // The deadline while the listing's body stalls.
  {
    mcp_.script("json", {.on = "tools/list", .hold_after_bytes = 3});
    auto got = list("json", Json::object(), McpStop{{}, std::chrono::steady_clock::now() + milliseconds(300)});
    // The deadline gives kRunTimedOut rather than a listing-specific text.
    EXPECT_EQ(test::error_of(got), texts::kRunTimedOut);
    EXPECT_EQ(count("json", "DELETE"), 0u);
    mcp_.release_holds();
    ASSERT_TRUE(test::eventually([&] { return mcp_.holding() == 0; }));
  }
  // A cancel before the session: nothing is sent.
  {
    std::stop_source cancel;
    cancel.request_stop();
    const std::size_t seen = mcp_.requests().size();
    EXPECT_EQ(test::error_of(call("json", echo("x"), McpStop{cancel.get_token()})), texts::kRunStopped);
    // A stop requested before the session starts means not even initialize is sent.
    EXPECT_EQ(mcp_.requests().size(), seen);
  }
  // A call held after it went out: it may have run.
  {
    std::stop_source cancel;
    // The sse server holds its reply after 20 bytes, after the call has reached it.
    mcp_.script("sse", {.on = "tools/call", .hold_after_bytes = 20});
    std::optional<Result<Json>> got;
    std::thread session([&] { got = call("sse", echo("x"), McpStop{cancel.get_token()}); });
    ASSERT_TRUE(test::eventually([&] { return count("sse", "tools/call") == 1 && mcp_.holding() == 1; }));
    cancel.request_stop();
    session.join();
    // A stop after the call went out gives kMcpCallUnconfirmed rather than kRunStopped, because
    // the tool may already have run.
    EXPECT_EQ(test::error_of(*got), texts::kMcpCallUnconfirmed);
    EXPECT_EQ(count("sse", "tools/call"), 1u);
    // Neither a second tools/call nor a DELETE follows the stop.
    EXPECT_EQ(count("sse", "DELETE"), 0u);
    mcp_.release_holds();
  }
}

}  // namespace
}  // namespace quarvel
