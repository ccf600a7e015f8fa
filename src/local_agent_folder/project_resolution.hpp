#pragma once
// Which project a tool call means: the tool's "project" argument (an id or a label as
// list_workspaces shows them) picked from the projects of the turn's scope, re-checked
// against the database and opened with its identity check; and, for the dispatcher, the
// working folder of a terminal command and the owner of a visual design.
//
// Blocking calls (database and file work); run them on the blocking pool. Lock order: the
// scope's lock before the account connection's; no lock is held across anything but these
// statements and the opening of the folder.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_folder/project_scope.hpp"
#include "local_agent_folder/safe_files.hpp"
#include "local_agent_store/projects.hpp"
#include "store/account_store.hpp"
#include "store/sqlite.hpp"

namespace quarvel {

inline constexpr std::string_view kNameTheProject = "请先用 list_workspaces 定位工作区，再提供 project。";
inline constexpr std::string_view kProjectLabelAmbiguous = "多个工作区同名，请使用工作区 ID。";
inline constexpr std::string_view kProjectNotInChat = "目标目录不在本次对话的工作区内。";
inline constexpr std::string_view kProjectGone = "这个工作区已移除。";
inline constexpr std::string_view kProjectScopeUnavailable = "工作区暂时不可用";
inline constexpr std::string_view kProjectNotAuthorised = "未授权该工作区";
inline constexpr std::string_view kChatHasNoSuchProject = "本次对话没有这个工作区";
inline constexpr std::string_view kNoProfileFolder = "无法定位个人目录";

// Picks a project from `projects` (a scope's list) by the "project" member of the tool's
// arguments: first the project whose id equals it byte for byte, else the one whose label
// does (kProjectLabelAmbiguous when a later one has the same label), else kProjectNotInChat;
// a member that is not a string gives kNameTheProject. Without the member (or when the
// arguments are not an object) a list of exactly one project gives that one, any other
// count kNameTheProject. A project with an id must still be stored with its identity
// (kProjectGone otherwise); a legacy folder is not checked. When another holder stored the
// project's identity anew since `projects` was read (a row of the earlier form: the stored
// identity has the same inode), the row in `projects` takes the stored identity, which
// opening the folder then checks. Returns the index in `projects`. `db`'s lock is the
// caller's.
Result<std::size_t> resolve_project_argument(std::vector<ProjectRow>& projects, SqliteDb& db,
                                             std::string_view workspace_id, const Json& arguments);

struct OpenedProject {
  FolderReadState folder;         // the project's root, identity-checked, empty read map
  std::string path;               // as stored
  std::optional<std::string> id;  // none for a legacy folder
};

// resolve_project_argument then open_stored_project, both under the connection lock (taken
// here), so the re-check and the identity check see one state of the database; then
// renew_project_identity for a project stored in the earlier form.
Result<OpenedProject> open_chat_project(std::vector<ProjectRow>& projects, AccountConnection& connection,
                                        std::string_view workspace_id, const Json& arguments);

// The folder a terminal command starts in. With a scope (locked here; poisoned:
// kProjectScopeUnavailable): in all-projects mode without a "project" member the user's
// profile folder; otherwise the resolved project's stored path, after opening it proves it
// is still that folder. Without a scope: kChatHasNoSuchProject for a "project" member, else
// the profile folder. No profile folder: kNoProfileFolder.
Result<std::filesystem::path> project_argument_path(const std::shared_ptr<ProjectScope>& scope, AccountStore& store,
                                                    std::string_view workspace_id, const Json& arguments);

// The row that keeps a visual design.
struct ProjectOwner {
  std::string table;  // "local_agent_projects" or "local_agent_chats"
  std::string id;
  friend bool operator==(const ProjectOwner&, const ProjectOwner&) = default;
};

// With a "project" member: kProjectNotAuthorised without a scope; else the scope (locked
// here; poisoned: kProjectScopeUnavailable) resolves and opens it (open_chat_project), and
// the owner is that project, or the chat for a legacy folder. Without one: the chat's bound
// project, or the chat itself when unbound, from the database alone (a missing chat gives
// the database's text); neither the scope nor the project's existence is consulted.
Result<ProjectOwner> resolve_tool_project(AccountConnection& connection, std::string_view workspace_id,
                                          std::string_view chat_id, const std::shared_ptr<ProjectScope>& scope,
                                          const Json& arguments);

}  // namespace quarvel
