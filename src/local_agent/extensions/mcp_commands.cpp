#include "auth/account_command.hpp"
#include "common/completion.hpp"
#include "local_agent/extensions/commands.hpp"
#include "local_agent/extensions/extension_access.hpp"
#include "local_agent/extensions/mcp_servers.hpp"
#include "local_agent/mcp/mcp_endpoint.hpp"
#include "local_agent/mcp/mcp_session.hpp"

namespace quarvel {

Result<Answer> local_agent_add_mcp(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  auto name = call.args().text("name");
  if (!name) return fail(name.error());
  auto endpoint = call.args().text("endpoint");
  if (!endpoint) return fail(endpoint.error());

  auto gate = spawn_blocking([&] { return extension_access_check(*who); });
  if (const Status& passed = gate->wait(); !passed) return fail(passed.error());
  if (auto checked = check_mcp_endpoint(*endpoint); !checked) return fail(std::move(checked.error()));
  // The server must answer a whole listing session before it is stored.
  if (auto listed = run_mcp_session(*endpoint, McpOperation::list, Json::object()); !listed) {
    return fail(std::move(listed.error()));
  }
  // Stored through the frame: the gate again, the store, the session once more (whose refusal
  // replaces success; the row stays).
  return run_account_command(std::move(*who), {},
                             [&name, &endpoint](AccountStore& store, const AccountCall& who) -> Result<Json> {
                               if (auto added = add_mcp_server(*store.connection, who.workspace_id, *name, *endpoint);
                                   !added) {
                                 return fail(added.error());
                               }
                               return Json(nullptr);
                             });
}

}  // namespace quarvel
