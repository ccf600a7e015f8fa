#pragma once
// The projects one chat may use: its legacy work folder, else its bound project, else, for
// an unbound chat, every project of the workspace (all-projects mode). A turn takes the
// scope once at its start and keeps it for all its folder tools, terminal commands and
// visual-design calls; a scope is a snapshot, so changes made during the turn reach it only
// through the checks of project resolution (a removed project fails its re-check).
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "local_agent_folder/safe_files.hpp"
#include "local_agent_store/projects.hpp"
#include "store/account_store.hpp"

namespace quarvel {

struct ChatProjectScope {
  std::vector<ProjectRow> projects;  // never empty; in list_projects_rows order
  bool all_projects = false;         // the chat is unbound: every project of the workspace
  // One slot per project, in the same order: the folder once a folder tool of the turn has
  // opened it (empty until then).
  std::vector<std::optional<FolderReadState>> folders;
};

// Shared by the turn's tasks; holders lock it for the whole use of its list and folders.
// Lock order: a scope before the account database connection.
using ProjectScope = Guarded<ChatProjectScope>;

// A new scope for the chat, or null when the chat may use no project (unbound in a workspace
// without projects, or bound to a project since removed). Takes the connection lock itself:
// the caller must not hold it. A chat that does not exist gives "本机对话不存在"; a poisoned
// lock or a database error its text.
Result<std::shared_ptr<ProjectScope>> chat_project_scope(AccountConnection& connection, std::string_view workspace_id,
                                                         std::string_view chat_id);

}  // namespace quarvel
