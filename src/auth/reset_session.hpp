#pragma once
// Ending the signed-in session locally.
#include <cstdint>
#include <string_view>

#include "auth/auth_state.hpp"

namespace quarvel {

// Caller holds the slot lock. Drops the account store, the user and the confirmation
// time; the cookie, the stored copy, the warning, the password action, the generation
// and the two flags stay.
void clear_session(SessionSlot& slot);

// Clears the session and advances the generation, so a sign-in or renewal reply to a
// request sent earlier is refused instead of installing its session. With the slot lock
// poisoned it does nothing. Never fails.
void reset_session(AuthState& auth);

// reset_session, but only while the slot still holds the session a caller saw: a store with
// this accessId and the generation read with its cookie. So the answer to a request of an
// earlier session never ends a newer one.
void reset_session_if_current(AuthState& auth, std::string_view access_id, std::uint64_t generation);

}  // namespace quarvel
