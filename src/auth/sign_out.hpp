#pragma once
// The part of `auth_logout` that runs after the session-end steps: forget the session
// for good, remove the stored credential and tell the service.
#include "auth/auth_state.hpp"
#include "common/result.hpp"

namespace quarvel {

// Under the slot lock: clears the session, advances the generation (so a sign-in or status
// reply still on its way is refused), forgets the password step, the remembered choice and
// the stored copy, and takes the cookie out. Then removes the stored credential and, when
// there was a cookie, POSTs "/auth/logout" with it (its outcome does not matter). The user
// is signed out whatever happens; a credential that could not be removed is reported.
// The warning stays. Blocks: run it on the blocking pool.
Status sign_out(AuthState& auth);

}  // namespace quarvel
