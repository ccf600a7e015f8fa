#pragma once
// The page's commands for its cloud workspaces: the relay.
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// `workspace_request` {accessId, request, channel}: checks the request, forwards it and
// streams the reply on the channel ("headers", "chunk"..., "end"; or "error" last). Null
// when the reply was relayed to its end, whatever its status; otherwise the error text,
// which was also the "error" event. The work runs as one task of the blocking pool.
Result<Answer> workspace_request(const CommandCall& call);

// `workspace_cancel` {accessId, id}: sets the cancel flag of that running request, which
// then ends with "AbortError". Null, always; no session check.
Result<Answer> workspace_cancel(const CommandCall& call);

}  // namespace quarvel
