#pragma once
// Each chat's folder for its files, below the account folder: "agent-files", the SHA-256 hex
// of the workspace id (workspace ids are not safe as names), then the chat id. Every level
// must be a plain directory; links are refused at every level, the account folder included.
// Folders of deleted chats are queued in local_agent_file_cleanup and removed here.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/dir_handles.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kChatFilesFolder = "agent-files";
inline constexpr std::string_view kAccountDirUnreadable = "无法读取本机账户目录";
inline constexpr std::string_view kAccountDirInvalid = "本机账户目录无效";
inline constexpr std::string_view kAccountDirUnopenable = "无法打开本机账户目录";
inline constexpr std::string_view kChatDirCreateFailed = "无法创建本机对话目录";
inline constexpr std::string_view kChatDirUnopenable = "无法打开本机对话目录";
inline constexpr std::string_view kChatDirInvalid = "本机对话目录无效";
inline constexpr std::string_view kChatFilesLeft = "对话记录已删除，部分附件将在下次登录时继续清理";

// The chat's folder below the account folder's canonical path. With `create`, each missing
// level is made; without it, a missing level gives nothing. Errors: the text of
// check_local_id for a chat id that is not canonical (before any disk access), then the
// constants above. Blocks on disk work.
Result<std::optional<std::filesystem::path>> chat_dir_path(const std::filesystem::path& account_dir,
                                                           std::string_view workspace_id, std::string_view chat_id,
                                                           bool create);

// Removes one chat's folder with everything in it, through directory handles: no level and
// no entry inside is reached through a link, so a level swapped for a link after it was
// checked cannot redirect the removal outside the account folder. A folder that is absent,
// or vanishes meanwhile, counts as removed. `before_step` is a test seam (RemovalStep).
Status remove_chat_folder(const std::filesystem::path& account_dir, std::string_view workspace_id,
                          std::string_view chat_id, const RemovalStep& before_step = {});

// Queues the chat's folder for removal, inside the caller's transaction (the one that
// deletes the chat), so the row and the deletion commit together.
Status queue_chat_folder_removal(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id);

// Removes the folders of the queued chats that match the filters (none: all) and drops
// their queue rows. The connection lock is held only to read the queue and to delete one
// row, never while folders are removed. A folder that cannot be removed keeps its row and,
// after the other rows are done, gives kChatFilesLeft; a database failure or a poisoned
// lock is returned at once.
Status clean_chat_files(AccountConnection& connection, const std::filesystem::path& account_dir,
                        const std::optional<std::string>& workspace_id, const std::optional<std::string>& chat_id);

}  // namespace quarvel
