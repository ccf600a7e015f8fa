/*
 * Builds test account state over a temporary profile, and signs users in through the real
 * open_account_store path using the slot's current generation.
 */
#include "support/auth_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "auth/service_base.hpp"
#include "auth/service_client.hpp"
#include "auth/open_account_store.hpp"
#include "support/test_env.hpp"

namespace quarvel::test {

AuthFixture::AuthFixture(const std::string& service_base, const Clock& clock)
    : credentials(std::make_shared<MemoryCredentialStore>()) {
  auto base = check_service_base(service_base);
  auto client = make_service_client();
  auto entry = open_credential_entry(credentials, "test-account");
  // All three parts are checked together, and any failure throws, because a constructor has no
  // result to return.
  if (!base || !client || !entry) throw std::runtime_error("cannot build the test account state");
  auto profile = make_temp_dir("profile");
  // The profile and its "files" folder both sit under the one directory from make_temp_dir.
  auth = std::make_shared<AuthState>(std::move(*base), profile, profile / "files", std::move(*client),
                                     std::move(*entry), clock);
}

std::uint64_t current_generation(const AuthState& auth) {
  auto slot = auth.slot.lock();
  // Gives 0 when the slot lock cannot be taken.
  return slot ? (*slot)->generation : 0;
}

std::string sign_in(AuthState& auth, const std::string& user_id, std::optional<std::string> cookie) {
  const Json reply{{"success", true}, {"user", {{"id", user_id}}}};
  auto status = open_account_store(auth, reply, std::move(cookie), current_generation(auth));
  EXPECT_TRUE(status.has_value()) << (status ? "" : status.error());
  // Returns an empty id when the call failed or the reply has no string accessId. Only the first
  // case is marked as a test failure above.
  if (!status || !(*status)["accessId"].is_string()) return {};
  return (*status)["accessId"].get<std::string>();
}

}  // namespace quarvel::test
