/*
 * Resolves a tool call's "project" argument against a turn's scope list, then turns the chosen
 * project into an identity-checked open folder, a terminal working path or the row that owns a
 * visual design. pick_project chooses an index from the list alone. resolve_project_argument
 * re-checks that choice against the database. open_chat_project adds the opening of the folder
 * under the same connection lock, then renews an earlier-form identity once the lock is released.
 * The two dispatcher entry points call open_chat_project while they hold the scope's lock.
 */
#include "local_agent_folder/project_resolution.hpp"

#include "local_agent_folder/project_folders.hpp"
#include "local_agent_store/chat_projects.hpp"
#include "platform/known_folders.hpp"

namespace quarvel {
namespace {

// The table names given back in ProjectOwner: a stored project keeps its own design, and a legacy
// folder's design falls to its chat.
constexpr const char* kProjectsTable = "local_agent_projects";
constexpr const char* kChatsTable = "local_agent_chats";

// A null result means there is no "project" member; arguments that are not an object give the
// same, so callers treat both cases alike.
const Json* project_member(const Json& arguments) {
  if (!arguments.is_object()) return nullptr;
  auto found = arguments.find("project");
  return found == arguments.end() ? nullptr : &*found;
}

// An id match anywhere in the list wins over any label match, so a label equal to another
// project's id still reaches that id's project. Only the first label match is checked against the
// later ones: with labels [a, b, a] and "a", index 0 finds index 2 and fails as ambiguous.
Result<std::size_t> pick_project(const std::vector<ProjectRow>& projects, const Json* named) {
  if (!named) {
    if (projects.size() == 1) return std::size_t{0};
    return fail(std::string(kNameTheProject));
  }
  if (!named->is_string()) return fail(std::string(kNameTheProject));
  const std::string& value = named->get_ref<const std::string&>();
  for (std::size_t i = 0; i < projects.size(); ++i) {
    if (projects[i].id && *projects[i].id == value) return i;
  }
  for (std::size_t i = 0; i < projects.size(); ++i) {
    if (projects[i].label != value) continue;
    for (std::size_t later = i + 1; later < projects.size(); ++later) {
      if (projects[later].label == value) return fail(std::string(kProjectLabelAmbiguous));
    }
    return i;
  }
  return fail(std::string(kProjectNotInChat));
}

// The inode is the text after the last ':' of the folder identity, so "2049:812" and "77:812" both
// give "812"; identity_key first drops a further project's id. With no ':' rfind gives npos, npos
// + 1 wraps to 0 and the whole key is returned.
std::string_view inode_part(std::string_view identity) {
  const std::string_view key = identity_key(identity);
  return key.substr(key.rfind(':') + 1);
}

Result<std::filesystem::path> profile_folder() {
  auto folder = profile_dir();
  if (!folder) return fail(std::string(kNoProfileFolder));
  return folder;
}

}  // namespace

Result<std::size_t> resolve_project_argument(std::vector<ProjectRow>& projects, SqliteDb& db,
                                             std::string_view workspace_id, const Json& arguments) {
  auto index = pick_project(projects, project_member(arguments));
  if (!index) return index;
  ProjectRow& chosen = projects[*index];
  // A legacy folder has no id and no stored row to re-check.
  if (chosen.id) {
    auto stored = project_still_stored(db, workspace_id, *chosen.id, chosen.identity);
    if (!stored) return fail(stored.error());
    if (!*stored) {
      // Stored anew from its earlier form since this list was read: the same inode on the
      // file system's id instead of the device number.
      auto renewed = stored_project_identity(db, workspace_id, *chosen.id);
      if (!renewed) return fail(renewed.error());
      // The renewed row counts as this project only while its identity ends in the same inode; a
      // row that is now gone, or one that names another inode, gives kProjectGone.
      if (!*renewed || inode_part(**renewed) != inode_part(chosen.identity)) return fail(std::string(kProjectGone));
      // The scope's row is updated in place, so later calls of this turn see the renewed identity
      // and open_stored_project checks the folder against it.
      chosen.identity = std::move(**renewed);
    }
  }
  return index;
}

Result<OpenedProject> open_chat_project(std::vector<ProjectRow>& projects, AccountConnection& connection,
                                        std::string_view workspace_id, const Json& arguments) {
  std::size_t index = 0;
  std::optional<FolderReadState> folder;
  {
    auto db = connection.lock();
    if (!db) return fail(db.error());
    auto resolved = resolve_project_argument(projects, **db, workspace_id, arguments);
    if (!resolved) return fail(resolved.error());
    index = *resolved;
    auto opened = open_stored_project(**db, workspace_id, projects[index]);
    if (!opened) return fail(opened.error());
    folder = std::move(*opened);
  }
  ProjectRow& chosen = projects[index];
  // The renewal reads the identity from the root descriptor just checked, not from whatever is at
  // the stored path now.
  renew_project_identity(connection, workspace_id, chosen, folder->root.get());
  return OpenedProject{std::move(*folder), chosen.path, chosen.id};
}

Result<std::filesystem::path> project_argument_path(const std::shared_ptr<ProjectScope>& scope, AccountStore& store,
                                                    std::string_view workspace_id, const Json& arguments) {
  const bool named = project_member(arguments) != nullptr;
  // Without a scope the chat may use no project: naming one fails, and otherwise the command
  // starts in the profile folder.
  if (!scope) {
    if (named) return fail(std::string(kChatHasNoSuchProject));
    return profile_folder();
  }
  // The scope is locked first and open_chat_project then takes the connection lock, which keeps
  // the stated lock order.
  auto locked = scope->lock();
  if (!locked) return fail(std::string(kProjectScopeUnavailable));
  if ((*locked)->all_projects && !named) return profile_folder();
  // The folder is opened only to prove that the stored path still holds the project; its
  // descriptor is dropped on return and only the path is given back.
  auto opened = open_chat_project((*locked)->projects, *store.connection, workspace_id, arguments);
  if (!opened) return fail(opened.error());
  return std::filesystem::path(opened->path);
}

Result<ProjectOwner> resolve_tool_project(AccountConnection& connection, std::string_view workspace_id,
                                          std::string_view chat_id, const std::shared_ptr<ProjectScope>& scope,
                                          const Json& arguments) {
  if (project_member(arguments)) {
    if (!scope) return fail(std::string(kProjectNotAuthorised));
    auto locked = scope->lock();
    if (!locked) return fail(std::string(kProjectScopeUnavailable));
    auto opened = open_chat_project((*locked)->projects, connection, workspace_id, arguments);
    if (!opened) return fail(opened.error());
    // A legacy folder has no project row, so its design is kept on the chat's row.
    if (opened->id) return ProjectOwner{kProjectsTable, *opened->id};
    return ProjectOwner{kChatsTable, std::string(chat_id)};
  }
  // Without a member the chat's binding in the database decides, and the scope is not consulted.
  auto db = connection.lock();
  if (!db) return fail(db.error());
  auto bound = read_bound_project_id(**db, workspace_id, chat_id);
  if (!bound) return fail(bound.error());
  if (*bound) return ProjectOwner{kProjectsTable, **bound};
  return ProjectOwner{kChatsTable, std::string(chat_id)};
}

}  // namespace quarvel
