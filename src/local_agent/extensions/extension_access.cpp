#include "local_agent/extensions/extension_access.hpp"

#include "auth/require_session.hpp"
#include "auth/require_workspace_access.hpp"

namespace quarvel {

Status extension_access_check(AuthState& auth, std::string_view access_id, std::string_view workspace_id) {
  if (auto store = require_workspace_access(auth, access_id, workspace_id); !store) return fail(std::move(store.error()));
  if (auto store = require_session(auth, access_id); !store) return fail(std::move(store.error()));
  return {};
}

}  // namespace quarvel
