#pragma once
// Which addresses may be an MCP server's endpoint: https anywhere, plain http only on this
// computer (localhost, 127.0.0.1, [::1]), never with credentials, a query or a fragment. Every
// endpoint passes here before it is stored and before every session, and is used in the
// parser's written form from then on.
#include <cstddef>
#include <string_view>

#include "common/result.hpp"
#include "common/url.hpp"

namespace quarvel {

// Counted before blanks around the address are trimmed.
inline constexpr std::size_t kMaxMcpEndpointBytes = 2048;

// The accepted address, or one of mcp_text's three endpoint texts. Pure: no network.
Result<Url> check_mcp_endpoint(std::string_view text);

}  // namespace quarvel
