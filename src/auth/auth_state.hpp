#pragma once
// The shared account state, built once by the set-up step: where the profile lives,
// which account service it talks to and how, where the session cookie is kept, and
// the session slot.
#include <filesystem>

#include "auth/session_slot.hpp"
#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "common/http_client.hpp"
#include "common/url.hpp"
#include "platform/credential_store.hpp"

namespace quarvel {

struct AuthState {
  AuthState(Url base, std::filesystem::path profile, std::filesystem::path files, HttpClient service_client,
            CredentialEntry credential_entry, const Clock& clock_source = system_clock_source())
      : service_base(std::move(base)),
        profile_dir(std::move(profile)),
        files_dir(std::move(files)),
        client(std::move(service_client)),
        credentials(std::move(credential_entry)),
        clock(clock_source) {}

  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  const Url service_base;  // an https origin (plain http only on the local host), path "/"
  const std::filesystem::path profile_dir;
  const std::filesystem::path files_dir;  // root of the Markdown mirror; not created at set-up
  const HttpClient client;                // the account service's client
  const CredentialEntry credentials;      // where a remembered session cookie is kept
  // Session ages, cache ages and readiness times are measured with it; tests pass a ManualClock.
  const Clock& clock;

  // The slot lock. A poisoned slot reads as "signed out" at every gate.
  Guarded<SessionSlot> slot;
  // Guards no data: serialises the account operations that talk to the service
  // (status, sign-in, renewal). Always taken before the slot lock, never after.
  PoisonableMutex account_operation;
};

}  // namespace quarvel
