#pragma once
// Account state for in-process tests: an AuthState over a profile folder of its own,
// the given service base and clock, and an in-memory credential store; sessions are
// established through the real open_account_store.
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_state.hpp"
#include "common/clock.hpp"
#include "platform/credential_store_memory.hpp"

namespace quarvel::test {

// An address no test may reach; tests that talk to a service pass a loopback stand-in's.
inline constexpr const char* kUnreachableServiceBase = "https://account.invalid/";
inline constexpr const char* kTestCookie = "sessionId=test-session";

struct AuthFixture {
  explicit AuthFixture(const std::string& service_base = kUnreachableServiceBase,
                       const Clock& clock = system_clock_source());

  std::shared_ptr<MemoryCredentialStore> credentials;
  std::shared_ptr<AuthState> auth;
};

// The slot's current generation (the slot lock must not be poisoned).
std::uint64_t current_generation(const AuthState& auth);

// Establishes a session for `user_id` as a confirming reply of the service would, under the
// current generation; returns the new accessId. Fails the test on error.
std::string sign_in(AuthState& auth, const std::string& user_id,
                    std::optional<std::string> cookie = std::string(kTestCookie));

// Leaves the lock poisoned, as a holder that failed inside would.
template <class Lockable>
void poison(Lockable& lock) {
  try {
    auto held = lock.lock();
    throw 1;
  } catch (int) {
  }
}

}  // namespace quarvel::test
