// The client against the streamable HTTP transport of MCP revision 2025-11-25, one test per
// rule, each read from what reached the stand-in server.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "local_agent/mcp/mcp_fixture.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/mcp_texts.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;
using fake::McpScript;
using std::chrono::milliseconds;
using Log = std::vector<std::pair<std::string, int>>;

const Json kEmptyListing{{"tools", Json::array()}, {"nextCursor", nullptr}};

class McpConformance : public test::McpFixture {
 protected:
  McpConformance() { mcp_.add_server({.name = "empty"}); }
};

// Every message is a POST of JSON that accepts both reply types; each request has a
// connection of its own, so none is ever sent twice by the HTTP layer.
TEST_F(McpConformance, PostsEachMessageAsJsonAndAcceptsBothReplyTypes) {
  ASSERT_TRUE(list("json").has_value());
  ASSERT_TRUE(call("json", echo("x")).has_value());
  const auto sent = mcp_.requests("json");
  ASSERT_EQ(sent.size(), 8u);
  const Json expected_bodies[] = {
      Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",
                      "capabilities":{},"clientInfo":{"name":"quarvel-desktop","version":"0.6.10"}}})"),
      Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
      Json::parse(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"),
      nullptr,
      Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",
                      "capabilities":{},"clientInfo":{"name":"quarvel-desktop","version":"0.6.10"}}})"),
      Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
      Json::parse(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})"),
      nullptr,
  };
  std::set<std::size_t> connections;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& request = sent[i];
    connections.insert(request.connection);
    EXPECT_EQ(request.header("accept"), "application/json, text/event-stream") << i;
    EXPECT_EQ(request.header("origin"), std::nullopt) << i;
    if (expected_bodies[i].is_null()) {
      EXPECT_EQ(request.method, "DELETE") << i;
      continue;
    }
    EXPECT_EQ(request.method, "POST") << i;
    EXPECT_EQ(request.header("content-type"), "application/json") << i;
    EXPECT_EQ(Json::parse(request.body), expected_bodies[i]) << i;
  }
  EXPECT_EQ(connections.size(), sent.size());
}

// After initialize every request names the session and the version the server answered;
// initialize names neither. A session id is kept byte for byte, 1 to 512 visible characters.
TEST_F(McpConformance, KeepsAndChecksTheSessionIdAndVersionAfterInitialize) {
  std::string id;
  for (int i = 0; i < 512; ++i) id += static_cast<char>(0x21 + i % 94);
  mcp_.script("json", {.on = "initialize", .session_id = id});
  ASSERT_TRUE(list("json").has_value());
  const auto sent = mcp_.requests("json");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].header("mcp-session-id"), std::nullopt);
  EXPECT_EQ(sent[0].header("mcp-protocol-version"), std::nullopt);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(sent[i].header("mcp-session-id"), id) << i;
    EXPECT_EQ(sent[i].header("mcp-protocol-version"), "2025-11-25") << i;
  }

  // No id: none sent, and no DELETE.
  ASSERT_TRUE(list("plain").has_value());
  const auto plain = mcp_.requests("plain");
  EXPECT_EQ(log("plain"), (Log{{"initialize", 200}, {"notifications/initialized", 202}, {"tools/list", 200}}));
  for (const auto& request : plain) EXPECT_EQ(request.header("mcp-session-id"), std::nullopt);

  // An id too long, or with a byte outside 0x21 to 0x7E, ends the session at once.
  const std::string bad_ids[] = {std::string(513, 's'), "abc\x7f", "a b", "\xe4\xbc\x9a"};
  for (const auto& bad : bad_ids) {
    mcp_.script("empty", {.on = "initialize", .session_id = bad});
    EXPECT_EQ(test::error_of(list("empty")), texts::kMcpSessionIdInvalid) << bad;
  }
  EXPECT_EQ(log("empty"), (Log(4, {"initialize", 200})));
}

TEST_F(McpConformance, SpeaksThreeVersionsAndSendsTheAnsweredOne) {
  for (const char* version : {"2025-03-26", "2025-06-18", "2025-11-25"}) {
    mcp_.script("json", {.on = "initialize", .version = version});
    ASSERT_TRUE(list("json").has_value()) << version;
    const auto sent = mcp_.requests("json");
    ASSERT_EQ(sent.back().method, "DELETE") << version;
    EXPECT_EQ(sent.back().header("mcp-protocol-version"), version);
  }
  for (const char* version : {"2024-11-05", "2025-11-26", ""}) {
    mcp_.script("empty", {.on = "initialize", .version = version});
    EXPECT_EQ(test::error_of(list("empty")), texts::kMcpVersionUnsupported) << version;
  }
  mcp_.script("empty", {.on = "initialize", .result = Json{{"protocolVersion", 20251125}, {"capabilities", {{"tools", Json::object()}}}}});
  EXPECT_EQ(test::error_of(list("empty")), texts::kMcpVersionUnsupported);
  EXPECT_EQ(log("empty"), (Log(4, {"initialize", 200})));  // no DELETE after any of them
}

// A notification's reply is any 2xx; its body is never read.
TEST_F(McpConformance, TakesAny2xxForTheNotificationWithoutReadingItsBody) {
  mcp_.script("json", {.on = "notifications/initialized", .status = 200, .content_type = "application/json",
                       .body = std::string(4096, ' '), .hold_after_bytes = 10});
  EXPECT_EQ(list("json"), demo_listing());  // a client that read the body would still wait for it
  EXPECT_TRUE(test::eventually([&] { return mcp_.holding() == 1; }));
  mcp_.release_holds();

  mcp_.script("json", {.on = "notifications/initialized", .status = 400});
  EXPECT_EQ(test::error_of(list("json")), texts::kMcpInitializeRefused);
}

TEST_F(McpConformance, TakesExactlyTheTwoMediaTypes) {
  const std::string reply = fake::jsonrpc_result_text(2, Json{{"tools", Json::array()}});
  struct Type {
    const char* content_type;
    bool stream;
    bool accepted;
  };
  const Type types[] = {
      {"application/json", false, true},          {"application/json; charset=utf-8", false, true},
      {"text/event-stream", true, true},          {"text/event-stream;charset=UTF-8", true, true},
      {"Application/JSON", false, false},         {"Text/Event-Stream", true, false},
      {"application/json-seq", false, false},     {"application/vnd.api+json", false, false},
  };
  for (const auto& type : types) {
    mcp_.script("empty", {.on = "tools/list", .content_type = type.content_type,
                          .body = type.stream ? "data: " + reply + "\n\n" : reply, .event_stream = type.stream});
    auto got = list("empty");
    if (type.accepted) {
      EXPECT_EQ(got, kEmptyListing) << type.content_type;
    } else {
      EXPECT_EQ(test::error_of(got), texts::kMcpFormatUnsupported) << type.content_type;
    }
  }
}

// Ahead of the reply an event stream may carry the server's notifications and requests, and
// replies to other ids: all skipped. The reply ends the reading, though the stream stays open.
TEST_F(McpConformance, SkipsOtherMessagesAndStopsAtTheReply) {
  limits_.request = milliseconds(10'000);  // were the stream read to its end, this would fail
  mcp_.script("sse", {.on = "tools/list",
                      .before = std::vector<Json>{
                          Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}}}},
                          Json{{"jsonrpc", "2.0"}, {"id", "s-9"}, {"method", "sampling/createMessage"}},
                          // The server numbers its own requests: this one is no reply, whatever its id.
                          Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "roots/list"}},
                          Json{{"jsonrpc", "2.0"}, {"id", "2"}, {"result", {{"tools", Json::array()}}}},
                          Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}}});
  EXPECT_EQ(list("sse"), demo_listing());
  auto called = call("sse", echo("流"));
  ASSERT_TRUE(called.has_value()) << called.error();
  EXPECT_EQ((*called)["output"], "流");
}

// A 404 to a request naming the session means the server ended it: the session runs again
// from initialize, once; a tool call is never sent again.
TEST_F(McpConformance, StartsAnewOnceWhenTheServerEndedTheSession) {
  struct Expiry {
    const char* after;
    const char* operation;
    std::string_view error;  // empty: success
    Log log;
  };
  const Expiry cases[] = {
      {"initialize", "list", {},
       {{"initialize", 200}, {"notifications/initialized", 404}, {"initialize", 200}, {"notifications/initialized", 202},
        {"tools/list", 200}, {"DELETE", 200}}},
      {"notifications/initialized", "list", {},
       {{"initialize", 200}, {"notifications/initialized", 202}, {"tools/list", 404}, {"initialize", 200},
        {"notifications/initialized", 202}, {"tools/list", 200}, {"DELETE", 200}}},
      {"tools/list", "list", {},
       {{"initialize", 200}, {"notifications/initialized", 202}, {"tools/list", 200}, {"DELETE", 404}}},
      {"initialize", "call", {},
       {{"initialize", 200}, {"notifications/initialized", 404}, {"initialize", 200}, {"notifications/initialized", 202},
        {"tools/call", 200}, {"DELETE", 200}}},
      {"notifications/initialized", "call", texts::kMcpCallUnconfirmed,
       {{"initialize", 200}, {"notifications/initialized", 202}, {"tools/call", 404}, {"DELETE", 404}}},
  };
  int servers = 0;
  for (const auto& c : cases) {
    const std::string name = "expiry-" + std::to_string(++servers);
    mcp_.add_server({.name = name});
    mcp_.script(name, {.on = c.after, .expire = true});
    auto got = std::string_view(c.operation) == "list" ? list(name) : call(name, echo("x"));
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.after << " " << c.operation << ": " << (got ? "" : got.error());
    } else {
      EXPECT_EQ(test::error_of(got), c.error) << c.after << " " << c.operation;
    }
    EXPECT_EQ(log(name), c.log) << c.after << " " << c.operation;
  }

  // Ended again in the second session: the step's own text.
  mcp_.script("json", {.on = "initialize", .expire = true});
  mcp_.script("json", {.on = "initialize", .expire = true});
  EXPECT_EQ(test::error_of(list("json")), texts::kMcpInitializeRefused);
  EXPECT_EQ(count("json", "initialize"), 2u);

  // A 404 to a request without a session id is no ended session.
  mcp_.script("plain", {.on = "tools/list", .status = 404});
  EXPECT_EQ(test::error_of(list("plain")), "MCP 服务返回 HTTP 404");
  EXPECT_EQ(count("plain", "initialize"), 1u);
}

// The closing DELETE has 1 s; what it gets changes nothing.
TEST_F(McpConformance, ClosesWithADeleteWhoseAnswerIsIgnored) {
  mcp_.script("json", {.on = "DELETE", .status = 405});
  EXPECT_EQ(list("json"), demo_listing());

  limits_.close = milliseconds(200);
  mcp_.script("json", {.on = "DELETE", .delay = milliseconds(5000)});
  EXPECT_EQ(list("json"), demo_listing());
  EXPECT_TRUE(test::eventually([&] { return mcp_.holding() == 1; }));  // the server has not answered yet
  mcp_.release_holds();
  EXPECT_EQ(log("json").back(), (std::pair<std::string, int>{"DELETE", 200}));
}

TEST_F(McpConformance, NeverFollowsARedirect) {
  mcp_.add_server({.name = "target"});
  mcp_.script("json", {.on = "initialize", .redirect = mcp_.url("target")});
  EXPECT_EQ(test::error_of(list("json")), "MCP 连接失败（HTTP 307）");
  mcp_.script("json", {.on = "tools/list", .redirect = mcp_.url("target")});
  EXPECT_EQ(test::error_of(list("json")), "MCP 服务返回 HTTP 307");
  mcp_.script("json", {.on = "tools/call", .redirect = mcp_.url("target")});
  EXPECT_EQ(test::error_of(call("json", echo("x"))), texts::kMcpCallUnconfirmed);
  EXPECT_TRUE(mcp_.requests("target").empty());
}

// A stream that closes after its priming event expects a client that resumes it with a GET
// and Last-Event-ID; this one does not.
TEST_F(McpConformance, DoesNotResumeAStreamClosedAfterItsPrimingEvent) {
  mcp_.script("sse", {.on = "tools/list", .close_after_priming = true});
  EXPECT_EQ(test::error_of(list("sse")), texts::kMcpStreamWithoutReply);
  mcp_.script("sse", {.on = "tools/call", .close_after_priming = true});
  EXPECT_EQ(test::error_of(call("sse", echo("x"))), texts::kMcpCallUnconfirmed);
  for (const auto& request : mcp_.requests("sse")) {
    EXPECT_NE(request.method, "GET");
    EXPECT_EQ(request.header("last-event-id"), std::nullopt);
  }
  EXPECT_EQ(count("sse", "tools/call"), 1u);
}

}  // namespace
}  // namespace quarvel
