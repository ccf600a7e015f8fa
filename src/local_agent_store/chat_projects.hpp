#pragma once
// A chat's binding to one work-folder project of its workspace (local_agent_chat_projects)
// and its legacy work folder (local_agent_folders, read and deleted, never written): the
// table operations that chat creation, chat loading and the project commands share. What
// the folders are on disk belongs to local_agent_folder. The caller holds the connection lock.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "local_agent_store/projects.hpp"
#include "store/sqlite.hpp"

namespace quarvel {

inline constexpr std::string_view kBindChatMissing = "本机对话不存在";
inline constexpr std::string_view kChatProjectFixed = "对话开始后，工作区已固定。";
inline constexpr std::string_view kProjectRemoved = "这个工作区已移除，请重新选择。";
inline constexpr std::string_view kRemovedProjectLabel = "已移除的工作区";

// Binds the chat to the project (replacing an earlier binding), or with no project removes
// its binding; either way its legacy work folder row goes. Runs inside the caller's open
// transaction and changes no column of the chat row. Refuses a chat id that names no chat
// of the workspace (kBindChatMissing), a chat that already has a turn (kChatProjectFixed)
// and a project id that names no project of the workspace (kProjectRemoved).
Status bind_chat_project(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id,
                         const std::optional<std::string>& project_id);

struct ChatProjectBinding {
  std::string project_id;
  std::optional<std::string> label;  // none when the project row no longer exists
};

// The chat's binding with its project's label, if it is bound.
Result<std::optional<ChatProjectBinding>> read_chat_project(SqliteDb& db, std::string_view workspace_id,
                                                            std::string_view chat_id);

// The page's change of an existing chat's project, in one "BEGIN IMMEDIATE" transaction:
// bind_chat_project, then the chat's revision rises by one (also for an unbind of an unbound
// chat). Any failure rolls it all back and is the result.
Status select_chat_project(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id,
                           const std::optional<std::string>& project_id);

// The projects a chat may use, as stored: its legacy folder alone when it has one (whatever
// else is bound); else its bound project (none when that project was removed); else, for an
// unbound chat, every project of the workspace with `all_projects` set. Rows in
// list_projects_rows order. A chat id that names no chat of the workspace: kBindChatMissing.
struct ChatProjectRows {
  std::vector<ProjectRow> projects;
  bool all_projects = false;
};
Result<ChatProjectRows> read_chat_project_rows(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id);

// The id of the project the chat is bound to (none when unbound), whether or not the project
// still exists. A chat id that names no chat fails with SQLite's "Query returned no rows".
Result<std::optional<std::string>> read_bound_project_id(SqliteDb& db, std::string_view workspace_id,
                                                         std::string_view chat_id);

}  // namespace quarvel
