#include "store/build_account_store.hpp"

#include <system_error>

#include "common/ids.hpp"
#include "store/account_database.hpp"

namespace quarvel {

Result<std::shared_ptr<AccountStore>> build_account_store(const std::filesystem::path& folder,
                                                          const std::string& user_id, const Clock& clock) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(std::string(kAccountFolderFailed));
  auto db = open_account_database(folder / kAccountDatabaseFile, clock);
  if (!db) return fail(db.error());
  auto connection = std::make_shared<AccountConnection>(std::move(*db));
  return std::make_shared<AccountStore>(user_id, std::move(connection), folder, new_uuid_text());
}

}  // namespace quarvel
