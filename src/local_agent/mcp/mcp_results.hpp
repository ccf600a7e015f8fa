#pragma once
// What the model is given of an MCP server's answers: a page of tools kept small and
// well-formed, and a tool call's result as one text.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxMcpToolNameBytes = 128;
inline constexpr std::size_t kMaxMcpToolsPerPage = 256;
// The compact JSON text of one page's tool array.
inline constexpr std::size_t kMaxMcpListingBytes = 98'304;
inline constexpr std::size_t kMaxMcpCursorBytes = 2048;
// Kept of a failed tool's first text, and of a call's output, in characters.
inline constexpr std::size_t kMaxMcpToolErrorChars = 480;
inline constexpr std::size_t kMaxMcpOutputChars = 8192;

// A tools/list result as {"tools": [{"name", "description", "inputSchema"}], "nextCursor"}, or
// the first problem: no "tools" array, more than 256 tools, a name that is not 1 to 128 bytes,
// an "inputSchema" that is not an object, or a tool array over 98,304 bytes as compact JSON.
// Members other than those three are dropped; a missing description or cursor is null.
Result<Json> shape_tool_listing(Json result);

// The "text" members of the objects in a tool result's "content" array whose "text" is a
// string, in order; their "type" is not looked at.
std::vector<std::string_view> mcp_text_items(const Json& result);

// A tools/call result as {"tool", "output", "truncated"}. "isError" exactly true makes it an
// error: the first text item (its first 480 characters) or "MCP 工具返回错误". Otherwise the text
// items joined by LF, or without any text the "structuredContent" as compact JSON, or a note
// on non-text content; trimmed and cut to 8,192 characters.
Result<Json> shape_tool_call(const Json& result, const std::string& tool);

}  // namespace quarvel
