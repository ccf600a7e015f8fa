#pragma once
// The page's commands for skills outside a chat: saving the user's own, viewing one, and
// installing a library skill of the catalogue. Listing and removal are the extensions'.
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// {accessId, workspaceId, name, description, instructions} -> {"description", "name"}.
Result<Answer> local_agent_save_skill(const CommandCall& call);

// {accessId, workspaceId, name} -> {"markdown", "name"}.
Result<Answer> local_agent_view_skill(const CommandCall& call);

// {accessId, workspaceId, name (a library skill's id)} -> null: the gates on the blocking
// pool, the download on this task, the store on the pool. A failed download or check
// stores nothing.
Result<Answer> local_agent_install_skill(const CommandCall& call);

}  // namespace quarvel
