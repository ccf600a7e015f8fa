/*
 * Identifies the caller of an account command and lets them through the gate. read_account_call
 * collects the access id, the workspace id (for the workspace gate only) and the shared AuthState,
 * failing on the first missing one. pass_account_gate then chooses require_workspace_access or
 * require_session by the gate. check_session_again and pass_session_gate run require_session alone
 * and keep only its refusal, dropping the store.
 */
#include "auth/account_command.hpp"

#include "auth/require_session.hpp"
#include "auth/require_workspace_access.hpp"

namespace quarvel {

Result<AccountCall> read_account_call(const CommandCall& call, AccountGate gate) {
  AccountCall who;
  who.gate = gate;
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(std::move(access_id.error()));
  who.access_id = std::move(*access_id);
  // The session gate never reads workspaceId, so it stays empty there.
  if (gate == AccountGate::workspace) {
    auto workspace_id = call.args().text("workspaceId");
    if (!workspace_id) return fail(std::move(workspace_id.error()));
    who.workspace_id = std::move(*workspace_id);
  }
  auto auth = call.state<AuthState>();
  if (!auth) return fail(std::move(auth.error()));
  who.auth = std::move(*auth);
  return who;
}

Result<std::shared_ptr<AccountStore>> pass_account_gate(const AccountCall& who) {
  if (who.gate == AccountGate::workspace) return require_workspace_access(*who.auth, who.access_id, who.workspace_id);
  return require_session(*who.auth, who.access_id);
}

// The store found here is dropped at return; only whether the session still holds matters.
Status check_session_again(const AccountCall& who) {
  auto store = require_session(*who.auth, who.access_id);
  if (!store) return fail(std::move(store.error()));
  return {};
}

Status pass_session_gate(const CommandCall& call, std::string_view access_id) {
  auto auth = call.state<AuthState>();
  if (!auth) return fail(std::move(auth.error()));
  auto store = require_session(**auth, access_id);
  if (!store) return fail(std::move(store.error()));
  return {};
}

}  // namespace quarvel
