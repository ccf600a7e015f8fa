#pragma once
// The page's commands on a chat's files, each named by a FileRef ("file"): the attachments
// and notes, and the files the chat's turns produced. Each runs as one job of the blocking
// pool: the workspace gate (require_workspace_access) first, the work, then the session
// checked again, whose refusal replaces the answer. The account connection is locked only
// for the statements; no store is held while the export's dialog is open.
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// {accessId, workspaceId, chatId, file} -> the file's bytes as they are: an attachment's
// content (its recorded size, at most 8 MiB), a produced file's up to 10,485,760 bytes.
Result<Answer> local_agent_preview_file(const CommandCall& call);

// {accessId, workspaceId, chatId, file, expected, text} -> null. Saves the text over a note
// (at most 262,144 bytes, the chat's files within 96 MiB afterwards) or a produced text file
// when the file still has the lower-case hex SHA-256 `expected`.
Result<Answer> local_agent_save_text(const CommandCall& call);

// {accessId, workspaceId, chatId, file} -> null. Asks the system to open a produced doc,
// xls, ppt, docx, xlsx or pptx file in its default application, without waiting for it.
Result<Answer> local_agent_edit_office(const CommandCall& call);

// {accessId, workspaceId, chatId, file, draftText?} -> true once a copy (or the draft) is
// saved where the user chose in the save dialog, false when the dialog was cancelled.
Result<Answer> local_agent_export_artifact(const CommandCall& call);

}  // namespace quarvel
