#include "updates/commands.hpp"

#include "auth/require_session.hpp"
#include "common/build_config.hpp"
#include "updates/update_target.hpp"

namespace quarvel {

Result<Answer> derudav_update_info(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  // Only a gate: the store it hands back is released at once.
  if (auto store = require_session(**auth, *access_id); !store) return fail(store.error());
  return Json{{"store", false}, {"target", std::string(kUpdateTarget)}, {"version", std::string(build::kVersion)}};
}

}  // namespace quarvel
