// The page's switch for the terminal permission of a workspace.
#include <utility>

#include "auth/account_command.hpp"
#include "local_agent_store/commands.hpp"
#include "local_agent_store/terminal_grants.hpp"

namespace quarvel {

// Answers whether the workspace holds the terminal permission, as a JSON boolean. The account is
// checked first, and a refusal from read_account_call is passed back unchanged before the store is
// touched.
Result<Answer> local_agent_terminal_permission(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  return run_account_command(std::move(*who), {}, [](AccountStore& store, const AccountCall& who) -> Result<Json> {
    auto granted = terminal_granted(*store.connection, who.workspace_id);
    if (!granted) return fail(granted.error());
    return Json(*granted);
  });
}

// The "enabled" argument is read after the account check and before the store is used, so a
// missing or non-boolean value fails without a write. The answer is JSON null on success.
Result<Answer> local_agent_set_terminal_permission(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  auto enabled = call.args().boolean("enabled");
  if (!enabled) return fail(enabled.error());
  return run_account_command(std::move(*who), {},
                             [enabled = *enabled](AccountStore& store, const AccountCall& who) -> Result<Json> {
                               if (Status set = set_terminal_grant(*store.connection, who.workspace_id, enabled); !set) {
                                 return fail(set.error());
                               }
                               return Json(nullptr);
                             });
}

}  // namespace quarvel
