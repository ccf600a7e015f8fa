#pragma once
// The page's commands for its local workspaces: documents, the workspace snapshot, new
// workspaces and the saved preferences. Each passes require_session with its accessId
// first and answers the gate's text when it refuses; the work itself is in src/store.
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// `read_document` {accessId, workspaceId, id}: the whole document (its summary and "body").
// On the blocking pool.
Result<Answer> read_document(const CommandCall& call);

// `save_document` {accessId, input}: creates (no expectedRevision) or updates (the stored
// revision given as expectedRevision) a document; answers it as stored. On the blocking pool.
Result<Answer> save_document(const CommandCall& call);

// `search_documents` {accessId, workspaceId, query}: at most 50 summaries, newest update
// first. On the blocking pool.
Result<Answer> search_documents(const CommandCall& call);

// `workspace_snapshot` {accessId, workspaceId}: {"counts","documents","runs",
// "totalDocuments"}. On the blocking pool.
Result<Answer> workspace_snapshot(const CommandCall& call);

// `import_document` {accessId, workspaceId}: asks for a .txt/.md/.markdown file of at most
// 2 MiB of UTF-8 and stores it as a new draft "material" titled after the file; the stored
// document, or null when the dialog was cancelled. The dialog runs on the blocking pool; the
// session is checked again after it.
Result<Answer> import_document(const CommandCall& call);

// `export_document` {accessId, workspaceId, id}: asks where to save the document's body as
// Markdown (its title, cleaned, proposed as the name); true once written, false when the
// dialog was cancelled. On the blocking pool.
Result<Answer> export_document(const CommandCall& call);

// `create_workspace` {accessId, name, kind}: the new workspace's JSON. On the UI thread.
Result<Answer> create_workspace(const CommandCall& call);

// `save_preferences` {accessId, preferences}: null once stored. On the UI thread.
Result<Answer> save_preferences(const CommandCall& call);

}  // namespace quarvel
