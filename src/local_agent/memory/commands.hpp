#pragma once
// The page's commands for the agent's long-term memory of a workspace. Each runs as one job
// of the blocking pool: the workspace gate, the work on the memory folder, then the session
// checked again, whose refusal replaces the result when the session ended meanwhile (a save
// or deletion made by then stays made). All arguments are required texts.
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// {accessId, workspaceId} -> {"directory": the folder's path or null, "topics": the listed
// topics without content}. Creates nothing.
Result<Answer> local_agent_memory_list(const CommandCall& call);

// {accessId, workspaceId, name} -> the topic with its content (memory_read).
Result<Answer> local_agent_memory_read(const CommandCall& call);

// {accessId, workspaceId, name, kind, description, content} -> memory_write's answer.
Result<Answer> local_agent_memory_save(const CommandCall& call);

// {accessId, workspaceId, name} -> {"deleted": true, "name"} (memory_delete).
Result<Answer> local_agent_memory_delete(const CommandCall& call);

}  // namespace quarvel
