/*
 * Reads and compare-and-sets the visual_design column of a project or chat row. The table name
 * comes from the enum, so no caller text reaches the SQL. A caller reads a design, then passes
 * that text back as old_text, so the write lands only if nothing changed in between.
 */
#include "local_agent_store/visual_designs.hpp"

namespace quarvel {

std::string_view visual_design_table_name(VisualDesignTable table) {
  // Any value other than projects maps to the chats table.
  return table == VisualDesignTable::projects ? "local_agent_projects" : "local_agent_chats";
}

Result<std::optional<std::string>> read_visual_design(VisualDesignTable table, AccountConnection& connection,
                                                      std::string_view workspace_id, std::string_view id) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  const std::string sql =
      "SELECT visual_design FROM " + std::string(visual_design_table_name(table)) + " WHERE workspace_id=?1 AND id=?2";
  auto query = (*db)->prepare(sql, {workspace_id, id});
  if (!query) return fail(query.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  // A missing row is an error, distinct from a NULL column, which reads as an empty optional.
  if (!*row) return fail("Query returned no rows");
  if (query->column_is_null(0)) return std::optional<std::string>();
  auto text = query->column_text(0);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> store_visual_design(VisualDesignTable table, AccountConnection& connection,
                                         std::string_view workspace_id, std::string_view id,
                                         std::string_view new_text, const std::optional<std::string>& old_text) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  // "IS" lets NULL match NULL: a first design lands only where none is stored yet.
  const std::string sql = "UPDATE " + std::string(visual_design_table_name(table)) +
                          " SET visual_design=?1 WHERE workspace_id=?2 AND id=?3 AND visual_design IS ?4";
  const SqlValue old_value = old_text ? SqlValue(std::string_view(*old_text)) : SqlValue(nullptr);
  // Zero is returned, not failed, so the caller must treat 0 as a lost race or a missing row.
  return (*db)->run(sql, {new_text, workspace_id, id, old_value});
}

}  // namespace quarvel
