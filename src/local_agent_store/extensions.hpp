#pragma once
// The workspace's extensions as the account database keeps them: its personal skills
// (local_personal_skills) and its MCP servers (local_mcp_servers). Blocking; the functions
// that take the connection lock it for their statements.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxMcpServersPerWorkspace = 16;

// {"servers": [{"id", "name"}, ...], "skills": [{"description", "name"}, ...]}, each list by name.
Result<Json> list_workspace_extensions(AccountConnection& connection, std::string_view workspace_id);

// [{"id", "name"}] of the workspace's MCP servers, by name, on a connection already locked.
Result<Json> list_mcp_servers(SqliteDb& db, std::string_view workspace_id);

struct McpServerRow {
  std::string name;
  std::string endpoint;
};

// Adds a server under the id unless its name or endpoint is taken in the workspace or the
// workspace has 16: whether it was added. Rows are never updated.
Result<bool> add_mcp_server_row(AccountConnection& connection, std::string_view workspace_id, std::string_view id,
                                std::string_view name, std::string_view endpoint);

// The workspace's server of this id, if any.
Result<std::optional<McpServerRow>> read_mcp_server_row(AccountConnection& connection, std::string_view workspace_id,
                                                        std::string_view id);

// Deletes the row; also succeeds when there was none.
Status remove_mcp_server_row(AccountConnection& connection, std::string_view workspace_id, std::string_view id);

}  // namespace quarvel
