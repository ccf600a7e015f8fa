#pragma once
// A chat as the page sees it: one row of local_agent_chats with the id of its running turn,
// read by one query and shown as a ChatSummary object:
//   {activeTurnId, chatKind, contextRefId, createdAt, id, revision, settings, title,
//    updatedAt, workspaceId}
// Every function here takes the account connection already locked by the caller.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/sqlite.hpp"

namespace quarvel {

inline constexpr std::string_view kChatMissing = "本机对话不存在或不属于当前空间";
inline constexpr std::string_view kChatTitleRule = "对话标题需要 1 至 120 个字符";

// The chat of this workspace, or kChatMissing (also when the id names another workspace's
// chat). A stored settings text that is not valid settings fails the read with the
// conversion error of its column (index 9).
Result<Json> read_chat(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id);

// Every chat of the workspace, most recently updated first, later-inserted first among
// equal times; no limit. The first row that cannot be read fails the whole list.
Result<Json> list_chat_summaries(SqliteDb& db, std::string_view workspace_id);

// The label of the chat's legacy work folder, if it has one.
Result<std::optional<std::string>> read_chat_folder_label(SqliteDb& db, std::string_view workspace_id,
                                                          std::string_view chat_id);

// The title trimmed of white space: 1 to 120 characters, none of them a control character.
// Otherwise kChatTitleRule.
Result<std::string> check_chat_title(std::string_view title);

}  // namespace quarvel
