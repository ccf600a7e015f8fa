#pragma once
// The work-folder projects of a cloud workspace (local_agent_projects). What a project is
// on disk (its folder identity, opening it) belongs to local_agent_folder; these are the
// table's statements. The caller holds the connection lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "store/sqlite.hpp"

namespace quarvel {

// One project as stored, or a chat's legacy work folder (which has no id).
struct ProjectRow {
  std::optional<std::string> id;  // lower-case version-4 UUID
  std::string path;               // the folder's canonical absolute path, UTF-8
  std::string identity;           // "<device>:<inode>" of the folder when it was added
  std::string label;
};

// The workspace's projects (only the one with `project_id` when given), ordered by label
// with ASCII letters compared without case, then by path.
Result<std::vector<ProjectRow>> list_projects_rows(SqliteDb& db, std::string_view workspace_id,
                                                   std::optional<std::string_view> project_id = std::nullopt);

// Adds the folder as a project of the workspace under a new id, or, when a project of the
// workspace already has this identity, refreshes its label and path. Returns the project's id.
Result<std::string> add_project_row(SqliteDb& db, std::string_view workspace_id, std::string_view label,
                                    std::string_view path, std::string_view identity);

// Deletes the project's row (nothing when there is none). Chats bound to it keep their binding.
Status remove_project_row(SqliteDb& db, std::string_view workspace_id, std::string_view project_id);

// Whether the workspace still has this project with this identity.
Result<bool> project_still_stored(SqliteDb& db, std::string_view workspace_id, std::string_view project_id,
                                  std::string_view identity);

}  // namespace quarvel
