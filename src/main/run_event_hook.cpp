/*
 * Stops session work at exit: end_session_work closes tutor sockets, clears the signed-in session
 * and cancels agent runs, skipping any step whose state is not registered.
 */
#include "main/run_event_hook.hpp"

#include "auth/reset_session.hpp"
#include "local_agent/run/runs.hpp"
#include "main/core.hpp"
#include "tutor/tutor_sockets.hpp"

namespace quarvel {

void end_session_work(AppHandle& app) {
  auto core = app.state<Core>();
  if (auto tutor = app.state<TutorSockets>()) close_all_tutor_sockets(*tutor);
  if (core && core->auth) reset_session(*core->auth);
  if (auto runs = app.state<Runs>()) cancel_all_runs(*runs);
}

void on_run_event(AppHandle& app, RunEvent event) {
  if (event != RunEvent::exit) return;
  end_session_work(app);
}

}  // namespace quarvel
