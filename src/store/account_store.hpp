#pragma once
// The signed-in account: built when the service confirms a user, shared by reference
// counting and handed out by the session gates. It stays usable by a holder after the
// session ends; the connection closes with its last holder.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/guarded.hpp"
#include "store/sqlite.hpp"

namespace quarvel {

// The account database's one connection in the process. Its lock is taken for a query's
// whole duration; a holder that fails inside leaves it poisoned (kPoisonedLock).
// Lock order: the session slot's lock before this one.
using AccountConnection = Guarded<SqliteDb>;

// The last successful membership check of require_workspace_access.
struct WorkspaceCheck {
  std::string workspace_id;
  std::chrono::steady_clock::time_point checked_at;
};

struct AccountStore {
  AccountStore(std::string user, std::shared_ptr<AccountConnection> db, std::filesystem::path folder,
               std::string access)
      : user_id(std::move(user)),
        connection(std::move(db)),
        account_dir(std::move(folder)),
        access_id(std::move(access)) {}

  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  const std::string user_id;  // as the account service names the user, 1 to 200 bytes
  const std::shared_ptr<AccountConnection> connection;
  const std::filesystem::path account_dir;  // per-account files live below it
  const std::string access_id;              // version-4 UUID text made when the store was built
  // Held across the membership request, so concurrent checks of one user make one request.
  Guarded<std::optional<WorkspaceCheck>> workspace_check;
};

}  // namespace quarvel
