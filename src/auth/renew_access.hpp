#pragma once
// Renewing a session that is 60 s old or older by asking the service again.
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/result.hpp"

namespace quarvel {

// Nothing to do for a session confirmed less than 60 s ago. Otherwise, under the
// account-operation lock, GET "/auth/session" with the session cookie: a reply confirming
// the same user refreshes the session (same accessId); a rejection (401, no success, a
// password step, another user) ends it unless a sign-out or reset came first, and answers
// kSignInRequired; any other failure answers its text and leaves the session alone.
// Blocks on the network: call it on the blocking pool.
Status renew_access(AuthState& auth, std::string_view access_id);

}  // namespace quarvel
