#include "common/completion.hpp"
#include "local_agent/extensions/commands.hpp"
#include "local_agent/extensions/extension_access.hpp"
#include "local_agent/extensions/mcp_servers.hpp"
#include "local_agent/mcp/mcp_endpoint.hpp"
#include "local_agent/mcp/mcp_session.hpp"

namespace quarvel {

Result<Answer> local_agent_add_mcp(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto workspace_id = call.args().text("workspaceId");
  if (!workspace_id) return fail(workspace_id.error());
  auto name = call.args().text("name");
  if (!name) return fail(name.error());
  auto endpoint = call.args().text("endpoint");
  if (!endpoint) return fail(endpoint.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());

  auto gate = spawn_blocking([&] { return extension_access_check(**auth, *access_id, *workspace_id); });
  if (const Status& passed = gate->wait(); !passed) return fail(passed.error());
  if (auto checked = check_mcp_endpoint(*endpoint); !checked) return fail(std::move(checked.error()));
  // The server must answer a whole listing session before it is stored.
  if (auto listed = run_mcp_session(*endpoint, "list_mcp_tools", Json::object()); !listed) {
    return fail(std::move(listed.error()));
  }
  auto stored = spawn_blocking([&] { return add_mcp_server_task(**auth, *access_id, *workspace_id, *name, *endpoint); });
  if (const Status& added = stored->wait(); !added) return fail(added.error());
  return Answer(Json(nullptr));
}

}  // namespace quarvel
