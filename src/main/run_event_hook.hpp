#pragma once
// The run-event handler: on Exit it stops what must not outlive the process's state.
#include "platform/app_handle.hpp"
#include "platform/run_event.hpp"

namespace quarvel {

// In order: close the tutor connection, clear the signed-in session (so late sign-in or
// renewal replies are refused), signal cancel to every agent run. None of the steps waits
// for the work it stops. Run at exit and, through SessionEndSteps, at sign-out.
void end_session_work(AppHandle& app);

// UI thread. On Exit runs end_session_work; every other event is ignored.
void on_run_event(AppHandle& app, RunEvent event);

}  // namespace quarvel
