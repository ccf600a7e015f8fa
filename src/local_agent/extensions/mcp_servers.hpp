#pragma once
// The MCP servers of a local workspace: a display name and an endpoint each, kept in the
// table local_mcp_servers by local_agent_store/extensions.hpp. At most 16 per workspace;
// names and endpoints are unique within a workspace, byte for byte. Rows are never updated:
// a server is changed by removing and adding it. No server data is kept in memory; every use
// reads the table again.
//
// The functions that take the connection lock it for their one statement.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_store/extensions.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxMcpServerNameBytes = 80;  // before trimming
inline constexpr std::size_t kMaxMcpServerIdBytes = 64;    // of a tool's "server" argument, trimmed

inline constexpr std::string_view kMcpServerNameInvalid = "请输入有效的服务名称";
inline constexpr std::string_view kMcpServerTaken = "服务名称或地址已添加，或已达 16 项上限";
inline constexpr std::string_view kMcpServerGone = "此 MCP 服务已移除或尚未连接";

using McpServer = McpServerRow;

// The name as stored, trimmed: at most 80 bytes as given, not blank, without a control
// character anywhere (tabs and line breaks at its ends included); else kMcpServerNameInvalid.
Result<std::string> check_mcp_server_name(std::string_view name);

// Stores a new server under a fresh id: kMcpServerTaken when the name or the endpoint is
// there already or the workspace has 16; the database's text when it fails. The name and
// endpoint must have passed their checks (trimmed, normalised).
Status insert_mcp_server(AccountConnection& connection, std::string_view workspace_id, std::string_view name,
                         std::string_view endpoint);

// The server named by the arguments' "server" id (trimmed, 1 to 64 bytes, else the argument
// text for "server"); kMcpServerGone when the workspace has none of that id.
Result<McpServer> find_mcp_server(AccountConnection& connection, std::string_view workspace_id, const Json& arguments);

// A server the page adds, past the command's gate: the name, the endpoint, the insert.
Status add_mcp_server(AccountConnection& connection, std::string_view workspace_id, std::string_view name,
                      std::string_view endpoint);

}  // namespace quarvel
