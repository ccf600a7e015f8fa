#pragma once
// The gate of every account command: the caller's accessId must be the signed-in
// session's, and the service must have confirmed that session less than 300 s ago.
#include <chrono>
#include <memory>
#include <string_view>

#include "auth/auth_state.hpp"
#include "auth/session_clock.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::chrono::seconds kSessionFreshFor{300};

// The signed-in store, or kSignInRequired. Changes nothing.
Result<std::shared_ptr<AccountStore>> require_session(AuthState& auth, std::string_view access_id,
                                                      const SessionClock& clock = steady_session_clock());

}  // namespace quarvel
