#include "main/startup_state.hpp"

#include "frames/frames.hpp"
#include "local_agent/runs.hpp"
#include "tutor/tutor_sockets.hpp"
#include "updates/pending.hpp"
#include "workspace/requests.hpp"

namespace quarvel {

void manage_startup_state(AppHandle& app) {
  app.manage(std::make_shared<Pending>());
  app.manage(std::make_shared<Runs>());
  app.manage(std::make_shared<Requests>());
  app.manage(std::make_shared<Frames>());
  app.manage(std::make_shared<TutorSockets>());
}

}  // namespace quarvel
