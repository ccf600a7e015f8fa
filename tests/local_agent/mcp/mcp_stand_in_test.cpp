// The stand-in MCP server keeps the transport's rules, so the client tests against it prove
// something: requests written by hand, outside the client.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/http_client.hpp"
#include "local_agent/mcp/mcp_fixture.hpp"

namespace quarvel {
namespace {

class McpStandInRules : public test::McpFixture {
 protected:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Builds every request by hand with a fresh HttpClient, so each test controls all headers
  // instead of going through the MCP client. A null body sends no body at all. If the transport
  // fails, the expectation records the error message and an empty HttpResponse comes back, so the
  // caller's status checks fail rather than dereference nothing.
  HttpResponse send(const std::string& method, const std::string& server, const Json& body, Headers headers) {
    auto client = HttpClient::create({});
    EXPECT_TRUE(client.has_value());
    HttpRequest request(method, *Url::parse(mcp_.url(server)));
    request.headers = std::move(headers);
    if (!body.is_null()) request.body = body.dump();
    auto response = client->send(request);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response ? std::move(*response) : HttpResponse{};
  }
  // Puts the JSON content type and an Accept naming both JSON and event streams ahead of any
  // `extra` headers; the server asks for both, and a narrower Accept gets 406 in
  // RefusesListeningForeignOriginsAndNarrowAccepts.
  HttpResponse post(const std::string& server, const Json& body, Headers extra = {}) {
    Headers headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return send("POST", server, body, std::move(headers));
  }
  // initialize; the session id it gave.
  std::string open(const std::string& server) {
    // Sends initialize with no session headers. The session id comes back in a response header,
    // looked up in lowercase; when it is absent the result is an empty string, which callers
    // assert against.
    const auto reply = post(server, Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                         {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}}}});
    EXPECT_EQ(reply.status, 200);
    return std::string(reply.headers.get("mcp-session-id").value_or(""));
  }

  // A tools/list request with id 2, shared by the tests; once a session exists it needs both the
  // session id and the protocol version headers.
  const Json list_request = Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}};
};

TEST_F(McpStandInRules, AsksForTheSessionAndItsVersionAfterInitialize) {
  const std::string id = open("json");
  ASSERT_FALSE(id.empty());
  const Headers session = {{"Mcp-Session-Id", id}, {"MCP-Protocol-Version", "2025-06-18"}};
  EXPECT_EQ(post("json", list_request, session).status, 200);
  // Traced: both headers give 200; a missing session id, a missing version or a different version
  // each give 400; a well-formed but unknown session id gives 404.
  EXPECT_EQ(post("json", list_request, {{"MCP-Protocol-Version", "2025-06-18"}}).status, 400);
  EXPECT_EQ(post("json", list_request, {{"Mcp-Session-Id", id}}).status, 400);
  EXPECT_EQ(post("json", list_request, {{"Mcp-Session-Id", id}, {"MCP-Protocol-Version", "2025-11-25"}}).status, 400);
  EXPECT_EQ(post("json", list_request, {{"Mcp-Session-Id", "unknown"}, {"MCP-Protocol-Version", "2025-06-18"}}).status, 404);

  // A notification carries no id, so it is accepted with 202 and an empty body instead of being
  // answered.
  const auto notified = post("json", Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, session);
  EXPECT_EQ(notified.status, 202);
  EXPECT_TRUE(notified.body.empty());

  // DELETE ends the session: afterwards the same id gets 404 both for a request and for a second
  // DELETE.
  EXPECT_EQ(send("DELETE", "json", nullptr, session).status, 200);
  EXPECT_EQ(post("json", list_request, session).status, 404);
  EXPECT_EQ(send("DELETE", "json", nullptr, session).status, 404);
}

TEST_F(McpStandInRules, RefusesListeningForeignOriginsAndNarrowAccepts) {
  const std::string id = open("json");
  const Headers session = {{"Mcp-Session-Id", id}, {"MCP-Protocol-Version", "2025-06-18"}};
  // This server refuses the GET that would open a listening stream with 405.
  EXPECT_EQ(send("GET", "json", nullptr, session).status, 405);
  Headers foreign = session;
  foreign.emplace_back("Origin", "https://evil.example");
  // A foreign Origin is refused with 403 even when the session is valid; an Origin naming the
  // server's own loopback address and port passes.
  EXPECT_EQ(post("json", list_request, foreign).status, 403);
  Headers own = session;
  own.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(mcp_.port()));
  EXPECT_EQ(post("json", list_request, own).status, 200);
  const auto narrow = send("POST", "json", list_request,
                           {{"Content-Type", "application/json"}, {"Accept", "application/json"},
                            {"Mcp-Session-Id", id}, {"MCP-Protocol-Version", "2025-06-18"}});
  EXPECT_EQ(narrow.status, 406);
  EXPECT_EQ(post("nobody", list_request).status, 404);
}

TEST_F(McpStandInRules, PrimesAStreamAndSendsOtherMessagesBeforeTheReply) {
  // Streams that end after their reply, for a client that reads to the end.
  mcp_.script("sse", {.on = "initialize", .stream_ends = true});
  mcp_.script("sse", {.on = "tools/list", .stream_ends = true});
  const std::string id = open("sse");
  const auto reply = post("sse", list_request, {{"Mcp-Session-Id", id}, {"MCP-Protocol-Version", "2025-06-18"}});
  // The content type must match exactly, with no parameters after it.
  EXPECT_EQ(reply.headers.get("content-type"), "text/event-stream");
  // An id with empty data, a notification, a request of the server, then the reply.
  const auto first_event = reply.body.substr(0, reply.body.find("\n\n"));
  EXPECT_TRUE(first_event.starts_with("id: ")) << reply.body;
  EXPECT_TRUE(first_event.ends_with("\ndata:")) << reply.body;
  const auto notification = reply.body.find("notifications/progress");
  const auto ping = reply.body.find("\"ping\"");
  const auto result = reply.body.find("\"result\"");
  // The order is checked by offsets. npos is the largest value, so a missing notification or ping
  // fails these checks, but a missing result would not; the last check covers that case.
  EXPECT_LT(notification, ping);
  EXPECT_LT(ping, result);
  EXPECT_NE(result, std::string::npos);
}

}  // namespace
}  // namespace quarvel
