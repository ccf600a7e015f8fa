#pragma once
// The signed-in session, kept in AuthState behind the slot lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "store/account_store.hpp"

namespace quarvel {

struct SessionSlot {
  std::optional<std::string> cookie;   // "sessionId=..." as sent in the Cookie header
  std::optional<std::string> stored;   // the cookie as the credential store last held it
  std::optional<std::string> warning;  // a credential-store notice for the status reply
  std::optional<std::chrono::steady_clock::time_point> verified_at;  // last confirmation by the service
  Json user;                           // null until the service confirms a user
  Json password_action;                // non-null: a password step must be finished first
  std::shared_ptr<AccountStore> store;  // present exactly while a session is established
  // Advanced whenever a session is torn down from outside a sign-in reply, so a reply to a
  // request sent under an older generation never installs its session.
  std::uint64_t generation = 0;
  bool remember = false;  // the cookie is kept in the credential store
  bool restored = false;  // the credential store was read (or reading it became pointless)
};

}  // namespace quarvel
