#pragma once
// The MCP stand-in with a JSON server ("json"), an event-stream server ("sse") and a server
// without sessions ("plain"), and sessions run against them with short limits.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "local_agent/mcp/mcp_session.hpp"
#include "services/mcp_server.hpp"

namespace quarvel::test {

class McpFixture : public ::testing::Test {
 protected:
  McpFixture() {
    mcp_.add_server({.name = "json"});
    mcp_.add_server({.name = "sse", .event_stream = true});
    mcp_.add_server({.name = "plain", .sessions = false});
    if (!mcp_.start()) throw std::runtime_error("cannot listen on loopback");
  }

  Result<Json> list(const std::string& server, const Json& arguments = Json::object(), const McpStop& stop = {}) {
    return run_mcp_session(mcp_.url(server), McpOperation::list, arguments, stop, limits_);
  }
  Result<Json> call(const std::string& server, const Json& arguments, const McpStop& stop = {}) {
    return run_mcp_session(mcp_.url(server), McpOperation::call, arguments, stop, limits_);
  }
  static Json echo(const std::string& text) { return Json{{"tool", "echo"}, {"arguments", {{"text", text}}}}; }

  // What a listing of a stand-in server's two own tools gives.
  static Json demo_listing() {
    return Json::parse(R"({"nextCursor":null,"tools":[
      {"name":"echo","description":"原样返回文本",
       "inputSchema":{"type":"object","properties":{"text":{"type":"string"}},"required":["text"]}},
      {"name":"add","description":"两数相加",
       "inputSchema":{"type":"object","properties":{"a":{"type":"number"},"b":{"type":"number"}},"required":["a","b"]}}]})");
  }

  // The JSON-RPC methods (or "DELETE") of the server's requests, in order, with their statuses.
  std::vector<std::pair<std::string, int>> log(const std::string& server) const {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& seen : mcp_.requests(server)) {
      out.emplace_back(seen.method == "POST" ? seen.rpc_method : seen.method, seen.status);
    }
    return out;
  }
  std::size_t count(const std::string& server, const std::string& method) const {
    std::size_t n = 0;
    for (const auto& [seen, status] : log(server)) n += seen == method ? 1 : 0;
    return n;
  }

  fake::McpStandIn mcp_;
  McpLimits limits_{std::chrono::milliseconds(2000), std::chrono::milliseconds(3000), std::chrono::milliseconds(500)};
};

}  // namespace quarvel::test
