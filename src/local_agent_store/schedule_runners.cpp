#include "local_agent_store/schedule_runners.hpp"

#include "auth/require_session.hpp"

namespace quarvel {

Status ensure_schedule_runner(AuthState& auth, std::string_view access_id, std::string_view /*workspace_id*/) {
  auto store = require_session(auth, access_id);
  if (!store) return fail(store.error());
  return {};
}

}  // namespace quarvel
