#include "auth/require_session.hpp"
#include "local_workspace/commands.hpp"
#include "store/local_workspaces.hpp"

namespace quarvel {

Result<Answer> create_workspace(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto name = call.args().text("name");
  if (!name) return fail(name.error());
  auto kind = call.args().text("kind");
  if (!kind) return fail(kind.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  auto store = require_session(**auth, *access_id);
  if (!store) return fail(store.error());
  auto created = create_local_workspace(*(*store)->connection, *name, *kind, (*auth)->clock);
  if (!created) return fail(created.error());
  return std::move(*created);
}

Result<Answer> save_preferences(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto preferences = call.args().value("preferences");
  if (!preferences) return fail(preferences.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  auto store = require_session(**auth, *access_id);
  if (!store) return fail(store.error());
  if (auto saved = save_workspace_preferences(*(*store)->connection, *preferences); !saved) {
    return fail(saved.error());
  }
  return Json(nullptr);
}

}  // namespace quarvel
