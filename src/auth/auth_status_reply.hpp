#pragma once
// The status object of the sign-in commands.
#include "auth/auth_state.hpp"
#include "common/json.hpp"

namespace quarvel {

// {"accessId","apiOrigin","passwordAction","remember","user","warning"} from the slot, which
// the caller holds locked. accessId and warning are null when absent. Never fails.
Json auth_status_reply(const AuthState& auth, const SessionSlot& slot);

}  // namespace quarvel
