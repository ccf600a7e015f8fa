#pragma once
// The MCP client: the only code that talks to an MCP server. It speaks JSON-RPC 2.0 over the
// streamable HTTP transport (one POST per message, a JSON or event-stream reply) and knows two
// operations, one page of the server's tools (tools/list) and one tool call (tools/call).
//
// Every use is one self-contained session on a client of its own: check the endpoint,
// initialize, notifications/initialized, the operation, shape its result, DELETE the session.
// Nothing is kept between sessions and no connection carries two requests, so libcurl never
// sends a request again on a new connection after the old one died: a tool runs at most once
// per call. Redirects are never followed.
//
// A server that answers 404 to a request carrying the session id has ended the session:
// before the operation, or for a listing, the whole session runs once more from initialize;
// a tools/call is never sent again.
//
// Thread: any but a blocking-pool worker's; the calling thread blocks for the whole session,
// the closing DELETE included. Sessions share nothing and may run at once.
#include <chrono>
#include <stop_token>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

// The time limits of a session's requests. Connecting, then each request from sending to the
// end of its reply body; the closing DELETE has its own, shorter one.
struct McpLimits {
  std::chrono::milliseconds connect{4000};
  std::chrono::milliseconds request{15000};
  std::chrono::milliseconds close{1000};
};

// The limits above; test builds take others from QUARVEL_MCP_LIMITS_MS, "CONNECT,REQUEST,CLOSE"
// in milliseconds.
McpLimits mcp_session_limits();

// The two operations a session performs: one page of the server's tools, or one tool call.
enum class McpOperation { list, call };

// What may end a session early: a run's cancel signal and deadline.
struct McpStop {
  std::stop_token cancel;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// One session against the endpoint (the user's text; checked and normalised here).
// Arguments: for a listing an optional "cursor" (a string of at most 2,048 bytes); for a
// call "tool" (1 to 128 bytes) and "arguments" (an object, sent unchanged).
//
// The listing: {"tools": [{"name", "description" (null when absent), "inputSchema"}],
// "nextCursor": the server's value or null}. The call: {"tool", "output", "truncated"}.
// Or one error text: mcp_text's, where "UNKNOWN: " says a tool call may have run.
//
// A cancel or the deadline ends the session at once, no DELETE sent: before a tools/call went
// out with "已停止本轮对话" or "本轮对话已超时", after it with the unconfirmed-call text. Once the
// operation's outcome is known they only cut the closing DELETE short.
Result<Json> run_mcp_session(std::string_view endpoint, McpOperation operation, const Json& arguments,
                             const McpStop& stop = {}, const McpLimits& limits = mcp_session_limits());

}  // namespace quarvel
