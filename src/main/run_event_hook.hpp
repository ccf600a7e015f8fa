#pragma once
// The run-event handler: on Exit it stops what must not outlive the process's state.
#include "platform/app_handle.hpp"
#include "platform/run_event.hpp"

namespace quarvel {

// UI thread. On Exit, in order: close the tutor connection, clear the signed-in session
// (so late sign-in or renewal replies are refused), signal cancel to every agent run.
// None of the steps waits for the work it stops. Every other event is ignored.
void on_run_event(AppHandle& app, RunEvent event);

}  // namespace quarvel
