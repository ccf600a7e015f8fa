#pragma once
#include "common/clock.hpp"
#include "platform/app_handle.hpp"

namespace quarvel {

// Registers the empty process-wide state that commands look up by type:
// Pending, Runs, Requests, Frames and TutorSockets, and the session-end steps that
// sign-out shares with exit. Core comes with the set-up step. The runs' deadlines follow
// `run_clock`, which must outlive the app.
void manage_startup_state(AppHandle& app, const Clock& run_clock = system_clock_source());

}  // namespace quarvel
