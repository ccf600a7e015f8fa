#pragma once
// The page's commands for a workspace's extensions.
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// {accessId, workspaceId, name, endpoint} -> null. Stores an MCP server once it has answered a
// complete session that lists its first page of tools (the listing is not kept): the gate on
// the blocking pool, the endpoint, the connection test on this task, the store on the pool.
// Every check's text is the command's error; nothing is stored unless all passed.
Result<Answer> local_agent_add_mcp(const CommandCall& call);

// {accessId, workspaceId} -> {"available", "servers", "skills"}: the workspace's extensions
// and the library skills it may still install.
Result<Answer> local_agent_extensions(const CommandCall& call);

// {accessId, workspaceId, kind ("skill" or "mcp"), id} -> null.
Result<Answer> local_agent_remove_extension(const CommandCall& call);

// {accessId, workspaceId, name, description, instructions} -> {"description", "name"}.
Result<Answer> local_agent_save_skill(const CommandCall& call);

// {accessId, workspaceId, name} -> {"markdown", "name"}.
Result<Answer> local_agent_view_skill(const CommandCall& call);

// {accessId, workspaceId, name (a library skill's id)} -> null: the gate on the blocking
// pool, the download on this task, the store through the frame. A failed download or check
// stores nothing.
Result<Answer> local_agent_install_skill(const CommandCall& call);

}  // namespace quarvel
