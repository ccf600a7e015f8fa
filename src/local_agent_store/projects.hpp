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
  // "<file system id>:<inode>" of the folder (local_agent_folder's folder_identity); a further
  // project of that identity (a block copy of the file system) has ":<its id>" after it.
  std::string identity;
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

// add_project_row with the id a new row takes (the caller made it, as it may be part of
// `identity`).
Result<std::string> store_project_row(SqliteDb& db, std::string_view workspace_id, std::string_view new_id,
                                      std::string_view label, std::string_view path, std::string_view identity);

// The workspace's projects stored with `identity`, with `identity` followed by ":" and more
// (further folders with that identity), or with `earlier` when given; ordered by identity.
Result<std::vector<ProjectRow>> projects_of_identity(SqliteDb& db, std::string_view workspace_id,
                                                     std::string_view identity,
                                                     std::optional<std::string_view> earlier = std::nullopt);

// Stores the project of the workspace that has identity `from` with identity `to` instead.
// False when no row changed: none has `from`, or another project already has `to`.
Result<bool> rewrite_project_identity(SqliteDb& db, std::string_view workspace_id, std::string_view from,
                                      std::string_view to);

// The stored identity of the workspace's project, none when there is no such project.
Result<std::optional<std::string>> stored_project_identity(SqliteDb& db, std::string_view workspace_id,
                                                           std::string_view project_id);

// Deletes the project's row (nothing when there is none). Chats bound to it keep their binding.
Status remove_project_row(SqliteDb& db, std::string_view workspace_id, std::string_view project_id);

// Whether the workspace still has this project with this identity.
Result<bool> project_still_stored(SqliteDb& db, std::string_view workspace_id, std::string_view project_id,
                                  std::string_view identity);

}  // namespace quarvel
