/*
 * Returns a chat's folder, creating it when missing, only after read_chat finds the chat while the
 * lock is still held.
 */
#include "local_agent_store/chat_dir.hpp"

#include "local_agent_store/chat_records.hpp"
#include "store/chat_folders.hpp"

namespace quarvel {

Result<std::filesystem::path> chat_dir(AccountStore& store, std::string_view workspace_id, std::string_view chat_id) {
  auto db = store.connection->lock();
  if (!db) return fail(db.error());
  if (auto chat = read_chat(**db, workspace_id, chat_id); !chat) return fail(chat.error());
  auto path = chat_dir_path(store.account_dir, workspace_id, chat_id, /*create=*/true);
  if (!path) return fail(path.error());
  // A lookup that succeeds with no path means the folder could not be created.
  if (!*path) return fail(std::string(kChatDirCreateFailed));
  return std::move(**path);
}

}  // namespace quarvel
