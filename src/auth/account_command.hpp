#pragma once
// The frame of a command that works for the signed-in account. Every such command begins
// with read_account_call (who asks, before its own arguments), then hands its body to
// run_account_command, which passes the gate, runs the body on the blocking pool, checks
// the session once more after a body that succeeded, and answers:
//
//   auto who = read_account_call(call, AccountGate::workspace);
//   if (!who) return fail(who.error());
//   auto chat_id = call.args().text("chatId");
//   if (!chat_id) return fail(chat_id.error());
//   return run_account_command(std::move(*who), {}, [chat_id = std::move(*chat_id)](
//                                  AccountStore& store, const AccountCall& who) -> Result<Json> { ... });
//
// A command whose work must not hold the account store (a dialog that may stay open) reads
// who asks the same way and passes pass_account_gate itself around its dialog.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "auth/auth_state.hpp"
#include "command/command_call.hpp"
#include "common/completion.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

enum class AccountGate {
  session,    // require_session with "accessId"
  workspace,  // require_workspace_access with "accessId" and the cloud workspace "workspaceId"
};

// Who asks, and the gate that lets them in.
struct AccountCall {
  std::shared_ptr<AuthState> auth;
  std::string access_id;
  AccountGate gate = AccountGate::session;
  std::string workspace_id;  // read for the workspace gate only
};

struct AccountCommandRules {
  // require_session once more after a body that succeeded: a session that ended meanwhile
  // answers with its refusal in place of the result (what the body changed stays changed).
  bool check_session_again = true;
  // false: the body runs on the calling thread, for a sync command's quick statement.
  bool on_blocking_pool = true;
};

// Reads "accessId" (and "workspaceId" for the workspace gate), then the shared AuthState.
Result<AccountCall> read_account_call(const CommandCall& call, AccountGate gate = AccountGate::session);

// The gate of the call: the signed-in account store, or the gate's refusal. The workspace
// gate may ask the service: run it on the blocking pool.
Result<std::shared_ptr<AccountStore>> pass_account_gate(const AccountCall& who);

// require_session for the caller, its store dropped: the check once more after the work.
Status check_session_again(const AccountCall& who);

// The session gate alone, for a command that only needs to know the caller is signed in.
Status pass_session_gate(const CommandCall& call, std::string_view access_id);

// Runs the job on the blocking pool, waits for it here and answers its outcome.
template <class Job>
Result<Answer> answer_from_pool(Job job) {
  auto handle = spawn_blocking(std::move(job));
  Result<Json>& outcome = handle->wait();
  if (!outcome) return fail(std::move(outcome.error()));
  return Answer(std::move(*outcome));
}

// The gate, the body, then the session once more when the rules ask for it. A failed body
// answers with its own text. Blocks: runs where it is called.
// Body: Result<Json>(AccountStore& store, const AccountCall& who).
template <class Body>
Result<Json> run_account_job(const AccountCall& who, const AccountCommandRules& rules, const Body& body) {
  Result<Json> result;
  {
    auto store = pass_account_gate(who);
    if (!store) return fail(std::move(store.error()));
    result = body(**store, who);
  }
  if (!result || !rules.check_session_again) return result;
  if (auto again = check_session_again(who); !again) return fail(std::move(again.error()));
  return result;
}

template <class Body>
Result<Answer> run_account_command(AccountCall who, AccountCommandRules rules, Body body) {
  if (!rules.on_blocking_pool) {
    Result<Json> outcome = run_account_job(who, rules, body);
    if (!outcome) return fail(std::move(outcome.error()));
    return Answer(std::move(*outcome));
  }
  return answer_from_pool([who = std::move(who), rules, body = std::move(body)]() -> Result<Json> {
    return run_account_job(who, rules, body);
  });
}

}  // namespace quarvel
