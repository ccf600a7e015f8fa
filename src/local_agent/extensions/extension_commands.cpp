/*
 * Both commands read the account call with the workspace gate and then run their body on the
 * account store through run_account_command. The listing answers with list_page_extensions'
 * result, and the removal answers null.
 */
#include "auth/account_command.hpp"
#include "local_agent/extensions/commands.hpp"
#include "local_agent/extensions/extension_listing.hpp"

namespace quarvel {

Result<Answer> local_agent_extensions(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  return run_account_command(std::move(*who), {}, [](AccountStore& store, const AccountCall& who) {
    return list_page_extensions(*store.connection, who.workspace_id);
  });
}

Result<Answer> local_agent_remove_extension(const CommandCall& call) {
  auto who = read_account_call(call, AccountGate::workspace);
  if (!who) return fail(who.error());
  // "kind" and "id" are read before the store is touched, so a missing one fails without running
  // the body. Their values reach remove_extension unchecked here.
  auto kind = call.args().text("kind");
  if (!kind) return fail(kind.error());
  auto id = call.args().text("id");
  if (!id) return fail(id.error());
  return run_account_command(
      std::move(*who), {},
      [kind = std::move(*kind), id = std::move(*id)](AccountStore& store, const AccountCall& who) -> Result<Json> {
        // A failed removal's error is the command's error.
        if (Status removed = remove_extension(*store.connection, who.workspace_id, kind, id); !removed) {
          return fail(std::move(removed.error()));
        }
        return Json(nullptr);
      });
}

}  // namespace quarvel
