/*
 * Asks the running host for its profile folder, builds from it the path of the signed-in user's
 * account database, and opens a second SQLite connection to that file whose busy timeout makes the
 * test's queries wait while the host writes.
 */
#include "support/host_account_database.hpp"

#include <filesystem>
#include <stdexcept>

#include "auth/account_key.hpp"

namespace quarvel::test {

std::unique_ptr<AccountConnection> open_host_account_database(CommandHostClient& host, const std::string& service_base,
                                                              const std::string& user_id) {
  auto profile = host.answer(host.host("profile"));
  if (!profile || !profile->contains("ok")) throw std::runtime_error("no profile folder");
  // The folder under accounts is named by account_key of both the service base and the user id, so
  // a different value for either points at a different database file.
  const std::filesystem::path file = std::filesystem::path((*profile)["ok"]["profileDir"]) / "accounts" /
                                     account_key(service_base, user_id) / "workspace.sqlite";
  auto db = SqliteDb::open(file);
  if (!db || !db->exec("PRAGMA busy_timeout=3000;")) throw std::runtime_error("cannot open " + file.string());
  return std::make_unique<AccountConnection>(std::move(*db));
}

}  // namespace quarvel::test
