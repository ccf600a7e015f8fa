#pragma once
// Reading one reply of an MCP server: the media type, the body within its cap, JSON or an
// event stream, and the JSON-RPC message that answers the request waiting for it. Every
// text is one of mcp_text's; a JSON-RPC error reply is told apart, since for a tool call it
// means the server refused the call (nothing ran) while every other failure leaves it open.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "common/json.hpp"

namespace quarvel {

// Counted over every byte of the body, all events of a stream together.
inline constexpr std::size_t kMaxMcpReplyBytes = 262'144;
// Of a JSON-RPC error's message, in characters.
inline constexpr std::size_t kMaxMcpErrorMessageChars = 300;

struct McpReplyError {
  std::string text;
  bool refused_by_server = false;  // a JSON-RPC error reply ("MCP 错误：...")
};

template <class T>
using McpReplyResult = std::expected<T, McpReplyError>;

enum class McpMediaType { json, event_stream };

// The reply's Content-Type before any ";", blanks trimmed, exactly "application/json" or
// "text/event-stream"; none otherwise (also for a missing header or one with a byte other
// than tab and 32 to 126).
std::optional<McpMediaType> mcp_media_type(const HttpHeaders& headers);

// One JSON-RPC message checked against the id of the request that waits: its "result" (any
// value), nothing when it is not the reply to that request (another id, a string id, a
// number with a fraction, a notification, a request from the server whatever its id), or an
// error: not JSON-RPC 2.0, a JSON-RPC error reply, or no "result".
McpReplyResult<std::optional<Json>> parse_jsonrpc_reply(Json message, std::int64_t expected_id);

// Reads the reply whose head has arrived, up to the result for `expected_id`: a JSON body to
// its end, an event stream only up to the matching reply (the rest is never read). `stop` and
// `deadline` end a wait for the body at once, as a failed read; the caller knows why.
McpReplyResult<Json> mcp_read_reply(HttpStream& reply, std::int64_t expected_id, std::stop_token stop = {},
                                    std::chrono::steady_clock::time_point deadline =
                                        std::chrono::steady_clock::time_point::max());

}  // namespace quarvel
