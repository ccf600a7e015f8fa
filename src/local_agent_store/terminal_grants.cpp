/*
 * Keeps the terminal permission as rows in local_terminal_grants keyed by workspace, with one
 * locked statement for each read or write.
 */
#include "local_agent_store/terminal_grants.hpp"

namespace quarvel {

Result<bool> terminal_granted(AccountConnection& connection, std::string_view workspace_id) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  // EXISTS yields 0 or 1, and the nonzero test below turns it into the boolean.
  auto exists =
      (*db)->query_int64("SELECT EXISTS(SELECT 1 FROM local_terminal_grants WHERE workspace_id=?1)", {workspace_id});
  if (!exists) return fail(exists.error());
  return *exists != 0;
}

Status set_terminal_grant(AccountConnection& connection, std::string_view workspace_id, bool granted) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  // INSERT OR IGNORE lets a repeated grant succeed without an error. Withdrawing deletes whatever
  // rows the workspace has, and deleting none still succeeds because the changed count is never
  // checked.
  auto changed = granted ? (*db)->run("INSERT OR IGNORE INTO local_terminal_grants(workspace_id) VALUES(?1)", {workspace_id})
                         : (*db)->run("DELETE FROM local_terminal_grants WHERE workspace_id=?1", {workspace_id});
  if (!changed) return fail(changed.error());
  return {};
}

}  // namespace quarvel
