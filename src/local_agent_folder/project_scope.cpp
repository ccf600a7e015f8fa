/*
 * Builds a turn's project scope from the chat's rows, which are read under the connection lock;
 * the lock is released before the scope is assembled.
 */
#include "local_agent_folder/project_scope.hpp"

#include "local_agent_store/chat_projects.hpp"

namespace quarvel {

Result<std::shared_ptr<ProjectScope>> chat_project_scope(AccountConnection& connection, std::string_view workspace_id,
                                                         std::string_view chat_id) {
  ChatProjectRows rows;
  {
    auto db = connection.lock();
    if (!db) return fail(db.error());
    auto read = read_chat_project_rows(**db, workspace_id, chat_id);
    if (!read) return fail(read.error());
    rows = std::move(*read);
  }
  // No projects gives a null scope rather than an empty one, so every scope built here holds at
  // least one project.
  if (rows.projects.empty()) return std::shared_ptr<ProjectScope>();
  ChatProjectScope scope;
  // The slot count is taken before rows.projects is moved from.
  scope.folders.resize(rows.projects.size());
  scope.projects = std::move(rows.projects);
  scope.all_projects = rows.all_projects;
  return std::make_shared<ProjectScope>(std::move(scope));
}

}  // namespace quarvel
