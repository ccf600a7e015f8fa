#pragma once
// A chat's binding to one work-folder project of its workspace (local_agent_chat_projects).
// The project folders themselves, and the command that changes the binding of an existing
// chat, belong to the project-folder tools; these are the table operations they share with
// chat creation and loading. The caller holds the connection lock.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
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

}  // namespace quarvel
