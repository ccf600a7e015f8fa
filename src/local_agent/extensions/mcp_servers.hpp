#pragma once
// The MCP servers of a local workspace: a display name and an endpoint each, in the table
// local_mcp_servers, whose SQL lives here only. At most 16 per workspace; names and
// endpoints are unique within a workspace, byte for byte. Rows are never updated: a server
// is changed by removing and adding it. No server data is kept in memory; every use reads
// the table again.
//
// The functions that take the connection lock it for their one statement.
#include <cstddef>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxMcpServersPerWorkspace = 16;
inline constexpr std::size_t kMaxMcpServerNameBytes = 80;  // before trimming
inline constexpr std::size_t kMaxMcpServerIdBytes = 64;    // of a tool's "server" argument, trimmed

inline constexpr std::string_view kMcpServerNameInvalid = "请输入有效的服务名称";
inline constexpr std::string_view kMcpServerTaken = "服务名称或地址已添加，或已达 16 项上限";
inline constexpr std::string_view kMcpServerGone = "此 MCP 服务已移除或尚未连接";

struct McpServer {
  std::string name;
  std::string endpoint;
};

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

// Deletes the row; also succeeds when there was none.
Status remove_mcp_server(AccountConnection& connection, std::string_view workspace_id, std::string_view server_id);

// [{"id", "name"}] of the workspace's servers, by name. On a connection already locked, for
// the workspace's whole extension listing.
Result<Json> list_mcp_servers(SqliteDb& db, std::string_view workspace_id);

// The blocking task that stores a server for the page: the workspace gate, the name, the
// endpoint, the insert, then the session again (whose refusal replaces success; the row stays).
Status add_mcp_server_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                           std::string_view name, std::string_view endpoint);

}  // namespace quarvel
