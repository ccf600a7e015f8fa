/*
 * Registers the process-wide state objects by type before the set-up step. SessionEndSteps holds
 * end_session_work, so sign-out ends the same tutor, session and run work as exit.
 */
#include "main/startup_state.hpp"

#include "auth/session_end.hpp"
#include "frames/frames.hpp"
#include "local_agent/run/runs.hpp"
#include "main/run_event_hook.hpp"
#include "tutor/tutor_sockets.hpp"
#include "updates/pending.hpp"
#include "workspace/requests.hpp"

namespace quarvel {

void manage_startup_state(AppHandle& app, const Clock& run_clock) {
  app.manage(std::make_shared<Pending>());
  app.manage(std::make_shared<Runs>(run_clock));
  app.manage(std::make_shared<Requests>());
  app.manage(std::make_shared<Frames>());
  app.manage(std::make_shared<TutorSockets>());
  // Sign-out (in src/auth) ends the same work as exit, through this.
  app.manage(std::make_shared<SessionEndSteps>(SessionEndSteps{&end_session_work}));
}

}  // namespace quarvel
