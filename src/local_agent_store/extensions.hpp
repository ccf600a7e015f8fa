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
// Library skills are rows under their catalogue id ("library:...").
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

struct PersonalSkillRow {
  std::string name;
  std::string description;
  std::string instructions;
};

// Adds a user's skill unless its name is taken in the workspace or the workspace has 48 of
// its own (library rows do not count); the count and the insert are one statement. Whether
// it was added.
Result<bool> add_personal_skill_row(AccountConnection& connection, std::string_view workspace_id,
                                    const PersonalSkillRow& skill);

// Adds an installed library skill under its catalogue id, outside the 48; a row already there
// stays as it is.
Status add_library_skill_row(AccountConnection& connection, std::string_view workspace_id,
                             const PersonalSkillRow& skill);

// The workspace's skill of this exact name, if any.
Result<std::optional<PersonalSkillRow>> read_personal_skill_row(AccountConnection& connection,
                                                                std::string_view workspace_id, std::string_view name);

// Deletes the row only while all its columns are still the ones given: whether it was deleted.
Result<bool> remove_personal_skill_row(AccountConnection& connection, std::string_view workspace_id,
                                       const PersonalSkillRow& skill);

}  // namespace quarvel
