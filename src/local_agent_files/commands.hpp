#pragma once
// The page's commands that move files between the user's computer and a chat's attachments.
// Each runs as one job of the blocking pool, its native dialog included, so the UI thread is
// never held. Neither holds the account store while its dialog is open: the workspace gate
// is passed before the dialog and again after it, so a sign-out meanwhile stops the command
// before it touches the chat. The chat id is the argument "sessionId".
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// {accessId, workspaceId, sessionId} -> the records of the files picked in the open dialog,
// in the dialog's order; [] when it was cancelled. At most six files, each checked
// (validate_picked_files) before any is imported; the chat then holds all of them or none.
Result<Answer> local_agent_pick_files(const CommandCall& call);

// {accessId, workspaceId, sessionId, fileId} -> true once a copy of the attachment or note
// is saved where the user chose in the save dialog (proposed under its name), false when
// the dialog was cancelled. A missing or damaged attachment is refused before the dialog.
Result<Answer> local_agent_export_file(const CommandCall& call);

}  // namespace quarvel
