/*
 * Finds the stored tool event that records a file produced within one turn, matched by operation
 * id. It runs a single query on a database the caller has already locked, and reports an absent
 * event as an empty optional rather than an error.
 */
#include "local_agent_store/produced_file_events.hpp"

namespace quarvel {

Result<std::optional<std::string>> find_produced_file_event(SqliteDb& db, std::string_view workspace_id,
                                                            std::string_view chat_id, std::string_view turn_id,
                                                            std::string_view operation_id) {
  // Matches fields inside the stored JSON event text with json_extract. With no ORDER BY and LIMIT
  // 1, if several events match, which one comes back is unspecified.
  auto query = db.prepare(
      "SELECT event FROM local_agent_tool_events WHERE workspace_id=?1 AND chat_id=?2 AND turn_id=?3\n"
      "             AND json_extract(event,'$.operationId')=?4 AND json_extract(event,'$.status')='completed'\n"
      "             AND json_extract(event,'$.name') IN ('write','edit','present_file','generate_image') LIMIT 1",
      {workspace_id, chat_id, turn_id, operation_id});
  if (!query) return fail(query.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  auto event = query->column_text(0);
  if (!event) return fail(event.error());
  return std::optional<std::string>(std::move(*event));
}

}  // namespace quarvel
