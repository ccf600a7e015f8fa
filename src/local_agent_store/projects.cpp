/*
 * Holds the SQL statements of the local_agent_projects table, each limited to one workspace id and
 * run on a SqliteDb the caller passes in. The two listing functions prepare a SELECT of id, path,
 * identity and label and hand the statement to read_project_rows, which steps it to the end into
 * ProjectRow values. store_project_row upserts on (workspace_id, identity) and reads back the id
 * that the stored row keeps; add_project_row is the same call with a fresh UUID. The remaining
 * functions rewrite, read, delete or test one row by id or identity, turning a changed-row count
 * or EXISTS into a bool.
 */
#include "local_agent_store/projects.hpp"

#include <array>

#include "common/ids.hpp"

namespace quarvel {

namespace {

// Every row of a query of id, path, identity and label.
Result<std::vector<ProjectRow>> read_project_rows(SqliteStatement& query) {
  std::vector<ProjectRow> rows;
  for (;;) {
    // step() gives an error, false once the rows are exhausted, or true with a row ready; an error
    // drops every row already read.
    auto row = query.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::array<std::string, 4> texts;  // id, path, identity, label
    for (int column = 0; column < 4; ++column) {
      auto text = query.column_text(column);
      if (!text) return fail(text.error());
      texts[column] = std::move(*text);
    }
    // The texts are moved in column order, and texts[0] initialises the optional id, so every row
    // read here has an id.
    rows.push_back(ProjectRow{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3])});
  }
  return rows;
}

}  // namespace

Result<std::vector<ProjectRow>> list_projects_rows(SqliteDb& db, std::string_view workspace_id,
                                                   std::optional<std::string_view> project_id) {
  // When project_id is absent, NULL is bound to ?2 and "?2 IS NULL" is true, so every project of
  // the workspace is listed; otherwise at most the one with that id is.
  auto query = db.prepare(
      "SELECT id,path,identity,label FROM local_agent_projects "
      "WHERE workspace_id=?1 AND (?2 IS NULL OR id=?2) ORDER BY label COLLATE NOCASE,path",
      {workspace_id, project_id ? SqlValue(*project_id) : SqlValue(nullptr)});
  if (!query) return fail(query.error());
  return read_project_rows(*query);
}

Result<std::vector<ProjectRow>> projects_of_identity(SqliteDb& db, std::string_view workspace_id,
                                                     std::string_view identity,
                                                     std::optional<std::string_view> earlier) {
  // The substr test finds further projects of an identity: for identity "7:42" it takes 4+1=5
  // characters and compares them with "7:42:", so "7:42:abc" matches and "7:420" does not. When
  // earlier is absent ?3 is NULL, and identity=NULL is never true.
  auto query = db.prepare(
      "SELECT id,path,identity,label FROM local_agent_projects WHERE workspace_id=?1 AND "
      "(identity=?2 OR substr(identity,1,length(?2)+1)=?2||':' OR identity=?3) ORDER BY identity",
      {workspace_id, identity, earlier ? SqlValue(*earlier) : SqlValue(nullptr)});
  if (!query) return fail(query.error());
  return read_project_rows(*query);
}

Result<std::string> store_project_row(SqliteDb& db, std::string_view workspace_id, std::string_view new_id,
                                      std::string_view label, std::string_view path, std::string_view identity) {
  // On a conflict the existing row keeps its id and only label and path change, so RETURNING gives
  // the old id rather than new_id; a fresh insert returns new_id.
  auto query = db.prepare(
      "INSERT INTO local_agent_projects(workspace_id,id,label,path,identity) "
      "VALUES(?1,?2,?3,?4,?5) ON CONFLICT(workspace_id,identity) DO UPDATE SET label=excluded.label,path=excluded.path "
      "RETURNING id",
      {workspace_id, new_id, label, path, identity});
  if (!query) return fail(query.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  // An upsert with RETURNING yields one row whether it inserts or updates, so an empty result is
  // reported as a failure.
  if (!*row) return fail("Query returned no rows");
  auto stored = query->column_text(0);
  if (!stored) return fail(stored.error());
  // Step to the end so the statement completes before it is finalised.
  if (auto done = query->step(); !done) return fail(done.error());
  return std::move(*stored);
}

Result<std::string> add_project_row(SqliteDb& db, std::string_view workspace_id, std::string_view label,
                                    std::string_view path, std::string_view identity) {
  // A UUID is drawn even when the identity is already stored; the conflict update then discards
  // it.
  return store_project_row(db, workspace_id, new_uuid_text(), label, path, identity);
}

Result<bool> rewrite_project_identity(SqliteDb& db, std::string_view workspace_id, std::string_view from,
                                      std::string_view to) {
  // OR IGNORE: a folder added again after its row was stranded has two rows; the newer keeps `to`.
  auto changed = db.run("UPDATE OR IGNORE local_agent_projects SET identity=?3 WHERE workspace_id=?1 AND identity=?2",
                        {workspace_id, from, to});
  if (!changed) return fail(changed.error());
  // The count is the number of rows changed; OR IGNORE skips a row whose new identity would
  // collide, so that case gives 0 and false, as does an unknown `from`.
  return *changed > 0;
}

Result<std::optional<std::string>> stored_project_identity(SqliteDb& db, std::string_view workspace_id,
                                                           std::string_view project_id) {
  auto query = db.prepare("SELECT identity FROM local_agent_projects WHERE workspace_id=?1 AND id=?2",
                          {workspace_id, project_id});
  if (!query) return fail(query.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  // A missing row is a success holding no value, which keeps it apart from a query failure.
  if (!*row) return std::optional<std::string>();
  auto identity = query->column_text(0);
  if (!identity) return fail(identity.error());
  return std::optional<std::string>(std::move(*identity));
}

Status remove_project_row(SqliteDb& db, std::string_view workspace_id, std::string_view project_id) {
  // The changed-row count is not checked, so deleting an id that is not stored still succeeds.
  auto removed = db.run("DELETE FROM local_agent_projects WHERE workspace_id=?1 AND id=?2", {workspace_id, project_id});
  if (!removed) return fail(removed.error());
  return {};
}

Result<bool> project_still_stored(SqliteDb& db, std::string_view workspace_id, std::string_view project_id,
                                  std::string_view identity) {
  // EXISTS yields 1 or 0, read as an int64; because identity is matched as well, a row whose
  // identity was rewritten since the caller read it counts as gone.
  auto exists = db.query_int64(
      "SELECT EXISTS(SELECT 1 FROM local_agent_projects WHERE workspace_id=?1 AND id=?2 AND identity=?3)",
      {workspace_id, project_id, identity});
  if (!exists) return fail(exists.error());
  return *exists != 0;
}

}  // namespace quarvel
