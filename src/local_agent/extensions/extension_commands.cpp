#include "common/completion.hpp"
#include "local_agent/extensions/commands.hpp"
#include "local_agent/extensions/extension_listing.hpp"

namespace quarvel {

Result<Answer> local_agent_extensions(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto workspace_id = call.args().text("workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());

  auto listed = spawn_blocking([&] { return list_extensions_task(**auth, *access_id, *workspace_id); });
  Result<Json>& listing = listed->wait();
  if (!listing) return fail(listing.error());
  return Answer(std::move(*listing));
}

Result<Answer> local_agent_remove_extension(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto workspace_id = call.args().text("workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto kind = call.args().text("kind");
  if (!kind) return fail(kind.error());
  auto id = call.args().text("id");
  if (!id) return fail(id.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());

  auto removal = spawn_blocking([&] { return remove_extension_task(**auth, *access_id, *workspace_id, *kind, *id); });
  if (const Status& removed = removal->wait(); !removed) return fail(removed.error());
  return Answer(Json(nullptr));
}

}  // namespace quarvel
