#pragma once
// The workspace's extensions as the account database keeps them: its personal skills
// (local_personal_skills) and its MCP servers (local_mcp_servers). Blocking; takes the
// account connection's lock for its statements.
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// {"servers": [{"id", "name"}, ...], "skills": [{"description", "name"}, ...]}, each list by name.
Result<Json> list_workspace_extensions(AccountConnection& connection, std::string_view workspace_id);

}  // namespace quarvel
