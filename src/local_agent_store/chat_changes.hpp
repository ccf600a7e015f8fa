#pragma once
// Creating, renaming, re-setting and deleting chats. Changes of a chat the page has shown
// are optimistic: the caller passes back what it saw (the revision, or the settings) and a
// chat that changed since is refused with kChatChanged instead of merged.
//
// Each operation takes the account connection's lock itself (a poisoned lock:
// kPoisonedLock). Blocking; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_store/chat_context.hpp"
#include "local_agent_store/turn_settings.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kChatChanged = "对话已更新，请刷新后再操作";
inline constexpr std::string_view kStopTurnBeforeDelete = "请先停止当前回答，再删除对话";
inline constexpr std::string_view kNewChatTitle = "新对话";

struct NewChat {
  std::optional<std::string> title;  // none: kNewChatTitle, replaced by the first message
  std::optional<ChatContext> context;
  std::optional<TurnSettings> settings;
  std::optional<std::string> project_id;
};

// Checks the context (before the database is touched), then in one transaction inserts the
// chat (revision 1, created_at = updated_at = now), binds its project and reads it back.
// The ChatSummary of the new chat, or the first refusal; nothing is stored on failure.
Result<Json> create_chat(AccountConnection& connection, const Clock& clock, std::string_view workspace_id,
                         const NewChat& chat);

// New title (checked and trimmed); the chat may no longer be retitled by its first
// message; revision + 1, updated_at now. kChatChanged for a stale revision or a chat that
// is not the workspace's. The ChatSummary after the change.
Result<Json> rename_chat(AccountConnection& connection, const Clock& clock, std::string_view workspace_id,
                         std::string_view chat_id, std::string_view title, std::int64_t expected_revision);

// New settings when the stored text equals the canonical text of `expected` (none matches
// only a chat without settings); revision + 1, updated_at unchanged, so the chat keeps its
// place in the list. kChatChanged otherwise. The ChatSummary after the change.
Result<Json> set_chat_settings(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                               const TurnSettings& settings, const std::optional<TurnSettings>& expected);

// Inside the caller's open transaction on the locked connection: deletes the chat with
// everything that belongs to it and queues its folder for removal. Refuses a chat that is
// not the workspace's (kChatMissing), one with a running turn (kStopTurnBeforeDelete) and
// a stale revision (kChatChanged).
Status delete_chat_rows(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id,
                        std::int64_t expected_revision);

// delete_chat_rows in its own transaction, then, with the lock released, the removal of
// the chat's folder: a folder that cannot be removed stays queued for the next sign-in and
// gives the clean-up's text, with the chat deleted.
Status delete_chat(AccountConnection& connection, const std::filesystem::path& account_dir,
                   std::string_view workspace_id, std::string_view chat_id, std::int64_t expected_revision);

// Deletes every chat of the workspace, in one transaction, when the entries name exactly
// those chats (their count must equal the workspace's: kChatChanged otherwise) with their
// current revisions; then removes every queued folder of the workspace, as delete_chat.
Status clear_chats(AccountConnection& connection, const std::filesystem::path& account_dir,
                   std::string_view workspace_id,
                   const std::vector<std::pair<std::string, std::int64_t>>& expected_revisions);

}  // namespace quarvel
