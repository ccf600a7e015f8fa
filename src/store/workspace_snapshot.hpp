#pragma once
// What the page shows on opening a local workspace, read in one hold of the account
// connection's lock so its lists and counts agree: the newest documents, the newest
// records of the older run kind, and the number of documents of each kind. Reads only.
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// The current row of a query over the thirteen run columns (id, workspace_id, source_id,
// title, status, stage, progress, created_at, updated_at, error, result, mode, usage) as
// {"createdAt","error","id","mode","progress","result","sourceId","stage","status","title",
// "updatedAt","usage","workspaceId"}: error and result null when empty, mode "local" when
// null, usage parsed as JSON (null when empty or not JSON). A column of another type fails
// with SQLite's type error.
Result<Json> run_row_json(const SqliteStatement& row);

// {"counts","documents","runs","totalDocuments"} of an existing workspace
// (kWorkspaceMissing otherwise): at most 300 summaries by newest update, at most 50 runs by
// newest creation (their "result" always null), and a count for each of the six kinds.
Result<Json> workspace_snapshot_of(AccountConnection& connection, std::string_view workspace_id);

}  // namespace quarvel
