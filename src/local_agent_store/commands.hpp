#pragma once
// The page's commands for the local agent's chats of a cloud workspace. Each runs as one
// job of the blocking pool: the workspace gate (require_workspace_access) first, then the
// body on the account database, then require_session once more, whose refusal replaces a
// successful result when the session ended meanwhile (the database work stays done).
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// {accessId, workspaceId} -> [ChatSummary], most recently updated first. Then wakes or
// starts the workspace's runner of scheduled prompts; its refusal replaces the list.
Result<Answer> local_agent_list_chats(const CommandCall& call);

// {accessId, workspaceId, chatId, beforeTurnId?} -> one page of the chat (load_chat).
Result<Answer> local_agent_get_chat(const CommandCall& call);

// {accessId, workspaceId, title?, context?, settings?, projectId?} -> ChatSummary.
Result<Answer> local_agent_create_chat(const CommandCall& call);

// {accessId, workspaceId, chatId, settings, expected?} -> ChatSummary.
Result<Answer> local_agent_set_chat_settings(const CommandCall& call);

// {accessId, workspaceId, chatId, title, expectedRevision} -> ChatSummary.
Result<Answer> local_agent_rename_chat(const CommandCall& call);

// {accessId, workspaceId, chatId, expectedRevision} -> null.
Result<Answer> local_agent_delete_chat(const CommandCall& call);

// {accessId, workspaceId, expectedRevisions: {chatId: revision, ...}} -> null.
Result<Answer> local_agent_clear_chats(const CommandCall& call);

// {accessId, workspaceId} -> whether the workspace holds the terminal permission.
Result<Answer> local_agent_terminal_permission(const CommandCall& call);

// {accessId, workspaceId, enabled} -> null. While held, the agent's terminal commands in the
// workspace run without a review card.
Result<Answer> local_agent_set_terminal_permission(const CommandCall& call);

}  // namespace quarvel
