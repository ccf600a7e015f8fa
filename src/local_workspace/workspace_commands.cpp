/*
 * Answers the two workspace commands that run on the UI thread: each reads the account call and
 * its own arguments, then runs one store call through run_account_command under kQuickRules.
 */
#include "auth/account_command.hpp"
#include "local_workspace/commands.hpp"
#include "store/local_workspaces.hpp"

namespace quarvel {
namespace {

// Sync commands: one quick statement on the UI thread, the session checked once before it.
constexpr AccountCommandRules kQuickRules{.check_session_again = false, .on_blocking_pool = false};

}  // namespace

Result<Answer> create_workspace(const CommandCall& call) {
  auto who = read_account_call(call);
  if (!who) return fail(who.error());
  auto name = call.args().text("name");
  if (!name) return fail(name.error());
  auto kind = call.args().text("kind");
  if (!kind) return fail(kind.error());
  return run_account_command(std::move(*who), kQuickRules,
                             [&](AccountStore& store, const AccountCall& who) -> Result<Json> {
                               // The new workspace takes its time from the account call's clock.
                               return create_local_workspace(*store.connection, *name, *kind, who.auth->clock);
                             });
}

Result<Answer> save_preferences(const CommandCall& call) {
  auto who = read_account_call(call);
  if (!who) return fail(who.error());
  // Any JSON value is accepted here; checking its shape is left to save_workspace_preferences.
  auto preferences = call.args().value("preferences");
  if (!preferences) return fail(preferences.error());
  return run_account_command(std::move(*who), kQuickRules, [&](AccountStore& store, const AccountCall&) -> Result<Json> {
    // Success answers null rather than the stored preferences.
    if (auto saved = save_workspace_preferences(*store.connection, *preferences); !saved) return fail(saved.error());
    return Json(nullptr);
  });
}

}  // namespace quarvel
