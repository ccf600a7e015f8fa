#pragma once
// The page's commands for the work-folder projects of a cloud workspace. Each runs as one
// job of the blocking pool behind the workspace gate (require_workspace_access); list,
// select and remove check the session once more at the end, whose refusal replaces the
// answer (the database work stays done). The account connection is locked only around the
// statements, never while the folder dialog is open.
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// {accessId, workspaceId} -> [{"id","label","parent"}], by label (ASCII case ignored), then path.
Result<Answer> local_agent_list_projects(const CommandCall& call);

// {accessId, workspaceId} -> the added project's record, or null when the dialog was
// cancelled. The folder the user picks is inspected, then the gate is passed again (the
// dialog may have been open for long) before it is stored; a folder that is already a
// project of the workspace keeps its id and gets the new label and path.
Result<Answer> local_agent_add_project(const CommandCall& call);

// {accessId, workspaceId, chatId, projectId (null or absent to unbind)} -> null. Allowed
// only while the chat has no turn; raises the chat's revision.
Result<Answer> local_agent_select_project(const CommandCall& call);

// {accessId, workspaceId, projectId} -> null, also for an id that names no project.
Result<Answer> local_agent_remove_project(const CommandCall& call);

}  // namespace quarvel
