#pragma once
// The checks every account command starts with. The caller's accessId must be the
// signed-in session's, byte for byte. A poisoned slot lock reads as signed out:
// every failure here is kSignInRequired.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// A session is usable while its last confirmation is at most 299 whole seconds old.
inline constexpr std::chrono::seconds kSessionFreshFor{300};
// From this age on, a renewal asks the service again.
inline constexpr std::chrono::seconds kSessionRenewAfter{60};

// The signed-in account store for a fresh session. Changes nothing.
Result<std::shared_ptr<AccountStore>> require_session(const AuthState& auth, std::string_view access_id);

// The same test as require_session, then a copy of the session cookie (which may be none).
Result<std::optional<std::string>> session_cookie(const AuthState& auth, std::string_view access_id);

// The cookie of a fresh session together with the slot's generation, read under one lock,
// so a caller that acts later on the service's answer can tell whether the slot still
// holds this session (see reset_session_if_current).
struct SessionCookie {
  std::optional<std::string> cookie;
  std::uint64_t generation = 0;
};
Result<SessionCookie> session_cookie_and_generation(const AuthState& auth, std::string_view access_id);

// For the signed-in session of this accessId: true when it was never confirmed or its
// confirmation is 60 s old or older. No upper age limit: a stale session may still renew.
Result<bool> session_needs_renewal(const AuthState& auth, std::string_view access_id);

}  // namespace quarvel
