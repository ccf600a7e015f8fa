#pragma once
// The terminal permission of a workspace: while its row exists, the agent's terminal
// commands in that workspace run without a review card. Single statements; the connection
// is locked only around each.
#include <string_view>

#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

Result<bool> terminal_granted(AccountConnection& connection, std::string_view workspace_id);

// Grants (once, however often asked) or withdraws the permission of the workspace.
Status set_terminal_grant(AccountConnection& connection, std::string_view workspace_id, bool granted);

}  // namespace quarvel
