#pragma once
#include "platform/app_handle.hpp"

namespace quarvel {

// Registers the empty process-wide state that commands look up by type:
// Pending, Runs, Requests, Frames and TutorSockets, and the session-end steps that
// sign-out shares with exit. Core comes with the set-up step.
void manage_startup_state(AppHandle& app);

}  // namespace quarvel
