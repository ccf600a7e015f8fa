#pragma once
// A second connection, the test's own, to the account database that the headless command
// host opened for a user signed in against `service_base`; it waits up to 3 s for the host's
// writes. Throws when the host names no profile folder or the file cannot be opened.
#include <memory>
#include <string>

#include "store/account_store.hpp"
#include "support/command_host_client.hpp"

namespace quarvel::test {

std::unique_ptr<AccountConnection> open_host_account_database(CommandHostClient& host, const std::string& service_base,
                                                              const std::string& user_id);

}  // namespace quarvel::test
