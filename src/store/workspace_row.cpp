/*
 * Turns the current row of a workspaces query into a JSON object, reading its four columns in
 * order and returning the first column read error unchanged.
 */
#include "store/workspace_row.hpp"

namespace quarvel {

Result<Json> workspace_row_json(const SqliteStatement& row) {
  auto id = row.column_text(0);
  if (!id) return fail(id.error());
  auto name = row.column_text(1);
  if (!name) return fail(name.error());
  auto kind = row.column_text(2);
  if (!kind) return fail(kind.error());
  auto created_at = row.column_int64(3);
  if (!created_at) return fail(created_at.error());
  return Json{
      {"id", std::move(*id)}, {"name", std::move(*name)}, {"kind", std::move(*kind)}, {"createdAt", *created_at}};
}

}  // namespace quarvel
