#pragma once
// The page's commands for its cloud workspaces: the relay, links opened in the browser and
// files the page hands over to be saved.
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

// `workspace_open_url` {accessId, url}: opens an https link without user name or password,
// at most 4,096 bytes, in the browser; null. On the UI thread.
Result<Answer> workspace_open_url(const CommandCall& call);

// `workspace_export` {accessId, filename, data}: asks where to save the Base64 `data` (at
// most 32 MiB decoded) under the cleaned file name; true once written, false when the
// dialog was cancelled. The dialog and the write run on the blocking pool; the session is
// checked again after the dialog.
Result<Answer> workspace_export(const CommandCall& call);

}  // namespace quarvel
