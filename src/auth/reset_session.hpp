#pragma once
// Ending the signed-in session locally.
#include "auth/auth_state.hpp"

namespace quarvel {

// Caller holds the slot lock. Drops the account store and the user; the cookie and
// the rest of the slot stay.
void clear_session(SessionSlot& slot);

// Clears the session and advances the generation, so a sign-in or renewal reply that
// began earlier is refused instead of installing its session.
void reset_session(AuthState& auth);

}  // namespace quarvel
