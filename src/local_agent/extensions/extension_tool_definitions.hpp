#pragma once
// The definitions of the extension tools a turn of the main agent offers: the JavaScript
// sandbox, the four skill tools and, when the message may use an MCP server, the two MCP
// tools. Sub-agents get none of them.
#include <vector>

#include "common/json.hpp"

namespace quarvel {

// run_javascript, list_skills, load_skill, create_skill, delete_skill; then list_mcp_tools
// and call_mcp_tool when servers_available. The same flag always gives the same bytes.
std::vector<Json> extension_tool_definitions(bool servers_available);

// What servers_available is for a message's checked extensions: a "servers" member that is
// a non-empty array. A missing member, or one that is not an array, counts as none.
bool extensions_hold_servers(const Json& checked_extensions);

}  // namespace quarvel
