#pragma once
// One row of the workspaces table as the front-end receives it.
#include "common/json.hpp"
#include "common/result.hpp"
#include "store/sqlite.hpp"

namespace quarvel {

// The current row of a query that selects (id, name, kind, created_at), as
// {"createdAt","id","kind","name"}: createdAt an integer, the rest text. A column of
// another type fails with SQLite's type error.
Result<Json> workspace_row_json(const SqliteStatement& row);

}  // namespace quarvel
