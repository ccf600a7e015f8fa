/*
 * Finds, creates and removes each chat's attachment folder below the account folder. The path is
 * made of a fixed folder name, the SHA-256 hex of the workspace id, and the chat id. Each level is
 * opened with open_dir_no_follow relative to the level above it. Removal works by name below the
 * held workspace level, so replacing a path after the walk cannot redirect it. Removals are queued
 * in local_agent_file_cleanup; clean_chat_files removes each queued folder and deletes its row
 * only once the folder is gone.
 */
#include "store/chat_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/hashes.hpp"
#include "store/local_id.hpp"

namespace quarvel {
namespace {

// A chat folder found below the account folder: its path, and the level that holds it.
struct ChatLevels {
  std::filesystem::path path;  // canonical path of the chat folder
  OwnedFd parent;              // the workspace level, which holds the chat folder
};

// ELOOP or ENOTDIR while lstat still finds the path means that something other than a directory,
// such as a link, stands there, which gives kAccountDirInvalid. Any other failure, including a
// missing path or a parent that is not a directory, gives kAccountDirUnreadable.
Result<OwnedFd> open_account_dir(const std::filesystem::path& account_dir) {
  auto dir = open_dir_no_follow(AT_FDCWD, account_dir.string());
  if (dir) return std::move(*dir);
  struct stat info {};
  if ((dir.error() == ELOOP || dir.error() == ENOTDIR) && ::lstat(account_dir.c_str(), &info) == 0) {
    return fail(std::string(kAccountDirInvalid));
  }
  return fail(std::string(kAccountDirUnreadable));
}

// Opens (with `create`, first makes) each level below the account folder. Nothing when a
// level is missing and `create` is off.
Result<std::optional<ChatLevels>> open_chat_levels(const std::filesystem::path& account_dir,
                                                   std::string_view workspace_id, std::string_view chat_id,
                                                   bool create) {
  // The chat id becomes a folder name, so it is checked first. The workspace id is hashed instead,
  // which gives a fixed-length name whatever its text.
  if (auto id = check_local_id(chat_id); !id) return fail(id.error());
  auto account = open_account_dir(account_dir);
  if (!account) return fail(account.error());
  // The path is taken from the opened descriptor rather than from account_dir, so the returned
  // path is the canonical one of the folder actually held.
  auto canonical = held_dir_path(account->get());
  if (!canonical) return fail(std::string(kAccountDirUnopenable));

  const std::string names[] = {std::string(kChatFilesFolder), sha256_hex(workspace_id), std::string(chat_id)};
  ChatLevels levels{std::move(*canonical), {}};
  OwnedFd current = std::move(*account);
  for (const std::string& name : names) {
    levels.path /= name;
    if (create && !make_dir_at(current.get(), name)) return fail(std::string(kChatDirCreateFailed));
    auto next = open_dir_no_follow(current.get(), name);
    if (!next) {
      if (next.error() == ENOENT && !create) return std::nullopt;
      if (next.error() == ELOOP || next.error() == ENOTDIR) return fail(std::string(kChatDirInvalid));
      return fail(std::string(kChatDirUnopenable));
    }
    // std::exchange moves the level just left into parent. After the third name, parent holds the
    // workspace level and current holds the chat folder, which is closed on return.
    levels.parent = std::exchange(current, std::move(*next));
  }
  return levels;
}

Status delete_queue_row(AccountConnection& connection, const std::string& workspace_id, const std::string& chat_id) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  auto deleted =
      (*db)->run("DELETE FROM local_agent_file_cleanup WHERE workspace_id=?1 AND chat_id=?2", {workspace_id, chat_id});
  if (!deleted) return fail(deleted.error());
  return {};
}

using QueueRow = std::pair<std::string, std::string>;

Result<std::vector<QueueRow>> read_queue(AccountConnection& connection, const std::optional<std::string>& workspace_id,
                                         const std::optional<std::string>& chat_id) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  auto query = (*db)->prepare(
      "SELECT workspace_id,chat_id FROM local_agent_file_cleanup "
      "WHERE (?1 IS NULL OR workspace_id=?1) AND (?2 IS NULL OR chat_id=?2)");
  if (!query) return fail(query.error());
  // A missing filter binds NULL, and ?1 IS NULL then matches every row, so two empty filters read
  // the whole queue.
  auto filter = [](const std::optional<std::string>& value) -> SqlValue {
    if (value) return std::string_view(*value);
    return nullptr;
  };
  if (auto bound = query->bind(1, filter(workspace_id)); !bound) return fail(bound.error());
  if (auto bound = query->bind(2, filter(chat_id)); !bound) return fail(bound.error());
  std::vector<QueueRow> rows;
  // All rows are gathered before this returns, so the folder removals in clean_chat_files run only
  // after this query has finished.
  for (;;) {
    auto more = query->step();
    if (!more) return fail(more.error());
    if (!*more) return rows;
    auto workspace = query->column_text(0);
    if (!workspace) return fail(workspace.error());
    auto chat = query->column_text(1);
    if (!chat) return fail(chat.error());
    rows.emplace_back(std::move(*workspace), std::move(*chat));
  }
}

}  // namespace

Result<std::optional<std::filesystem::path>> chat_dir_path(const std::filesystem::path& account_dir,
                                                           std::string_view workspace_id, std::string_view chat_id,
                                                           bool create) {
  auto levels = open_chat_levels(account_dir, workspace_id, chat_id, create);
  if (!levels) return fail(levels.error());
  if (!*levels) return std::nullopt;
  return std::move((*levels)->path);
}

Status remove_chat_folder(const std::filesystem::path& account_dir, std::string_view workspace_id,
                          std::string_view chat_id, const RemovalStep& before_step) {
  auto levels = open_chat_levels(account_dir, workspace_id, chat_id, /*create=*/false);
  if (!levels) return fail(levels.error());
  // A folder that was never made counts as removed, so its queue row is then deleted.
  if (!*levels) return {};
  // Removed by name below the held workspace level: whatever now stands at a path above it
  // plays no part.
  return remove_tree_at((*levels)->parent.get(), std::string(chat_id), before_step);
}

Status queue_chat_folder_removal(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id) {
  // Runs on the caller's connection, so it joins whatever transaction the caller holds. Queueing
  // the same chat twice fails on the primary key.
  auto queued = db.run("INSERT INTO local_agent_file_cleanup(workspace_id,chat_id) VALUES(?1,?2)", {workspace_id, chat_id});
  if (!queued) return fail(queued.error());
  return {};
}

Status clean_chat_files(AccountConnection& connection, const std::filesystem::path& account_dir,
                        const std::optional<std::string>& workspace_id, const std::optional<std::string>& chat_id) {
  auto rows = read_queue(connection, workspace_id, chat_id);
  if (!rows) return fail(rows.error());
  bool failed = false;
  for (const auto& [workspace, chat] : *rows) {
    // A folder that cannot be removed keeps its row for a later retry, and the remaining rows are
    // still tried.
    if (!remove_chat_folder(account_dir, workspace, chat)) {
      failed = true;
      continue;
    }
    // A failed row deletion returns SQLite's error at once, leaving the later rows for the next
    // run.
    if (auto deleted = delete_queue_row(connection, workspace, chat); !deleted) return deleted;
  }
  if (failed) return fail(std::string(kChatFilesLeft));
  return {};
}

}  // namespace quarvel
