/*
 * Opens an account in a fixed order: the folder, then the database, whose connection is then
 * shared, then the cleanup of queued chat folders and the Markdown mirror, both of which use that
 * shared connection.
 */
#include "store/build_account_store.hpp"

#include <cstdio>
#include <system_error>

#include "common/ids.hpp"
#include "store/account_database.hpp"
#include "store/chat_folders.hpp"
#include "store/markdown_mirror.hpp"

namespace quarvel {

std::filesystem::path account_folder(const std::filesystem::path& profile_dir, std::string_view account_key) {
  return profile_dir / "accounts" / account_key;
}

Result<std::shared_ptr<AccountStore>> build_account_store(const AccountOpening& opening, const Clock& clock) {
  const auto folder = account_folder(opening.profile_dir, opening.account_key);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(std::string(kAccountFolderFailed));
  auto db = open_account_database(folder / kAccountDatabaseFile, clock);
  if (!db) return fail(db.error());
  auto connection = std::make_shared<AccountConnection>(std::move(*db));

  // Both filters are empty, so every queued chat folder is tried. A failure only prints a notice,
  // because the queue rows remain and the next sign-in retries them.
  if (!clean_chat_files(*connection, folder, std::nullopt, std::nullopt)) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kChatFilesRetryNotice.size()), kChatFilesRetryNotice.data());
  }
  start_markdown_mirror(opening.files_dir, opening.account_key, connection);
  return std::make_shared<AccountStore>(opening.user_id, std::move(connection), folder, new_uuid_text());
}

}  // namespace quarvel
