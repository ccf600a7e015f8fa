/*
 * Implements each schedule operation as one SQL statement run under the account connection's lock.
 * Reads share kScheduleColumns: schedule_rows appends a WHERE clause, binds values from ?1 in
 * order and turns each row into JSON through schedule_json, whose column indexes must follow that
 * SELECT's order. Writes go through run_one, which returns the changed-row count; insert_schedule
 * and edit_schedule report true only when exactly one row changed. edit_statement maps each
 * ScheduleEdit to its UPDATE or DELETE, each matched on the expected revision.
 */
#include "local_agent_store/schedules.hpp"

namespace quarvel {
namespace {

// The trailing space lets a WHERE clause be appended directly.
constexpr std::string_view kScheduleColumns = "SELECT id,prompt,next_at,interval_ms,state,revision FROM local_agent_schedules ";

SqlValue text_or_null(std::optional<std::string_view> text) {
  // A missing id becomes SQL NULL, and id=NULL matches no row, so a view or edit without an id
  // finds nothing.
  if (!text) return nullptr;
  return *text;
}

// One row read in the column order of kScheduleColumns.
Result<Json> schedule_json(const SqliteStatement& row) {
  auto id = row.column_text(0);
  if (!id) return fail(id.error());
  auto prompt = row.column_text(1);
  if (!prompt) return fail(prompt.error());
  auto next_at = row.column_int64(2);
  if (!next_at) return fail(next_at.error());
  auto interval = row.column_int64(3);
  if (!interval) return fail(interval.error());
  auto state = row.column_text(4);
  if (!state) return fail(state.error());
  auto revision = row.column_int64(5);
  if (!revision) return fail(revision.error());
  // The JSON keys differ from the column names: next_at becomes nextAtMs, interval_ms becomes
  // intervalMs and state becomes status.
  return Json{{"id", std::move(*id)},         {"intervalMs", *interval}, {"nextAtMs", *next_at},
              {"prompt", std::move(*prompt)}, {"revision", *revision},   {"status", std::move(*state)}};
}

// Every row of a query of kScheduleColumns, as schedule JSON; the first bad row ends it.
Result<Json> schedule_rows(AccountConnection& connection, std::string_view where,
                           std::initializer_list<SqlValue> values) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  auto query = (*db)->prepare(std::string(kScheduleColumns) + std::string(where));
  if (!query) return fail(query.error());
  int index = 1;
  for (const SqlValue& value : values) {
    // Values are bound from ?1 in the order given, so the WHERE text must number its placeholders
    // the same way.
    if (auto bound = query->bind(index++, value); !bound) return fail(bound.error());
  }
  Json rows = Json::array();
  for (;;) {
    auto step = query->step();
    if (!step) return fail(step.error());
    // A query with no rows returns an empty array, not an error.
    if (!*step) return rows;
    auto row = schedule_json(*query);
    if (!row) return fail(row.error());
    rows.push_back(std::move(*row));
  }
}

Result<std::int64_t> run_one(AccountConnection& connection, std::string_view sql, std::initializer_list<SqlValue> values) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  return (*db)->run(sql, values);
}

std::string_view edit_statement(ScheduleEdit edit) {
  switch (edit) {
    case ScheduleEdit::pause:
      return "UPDATE local_agent_schedules SET state='paused',revision=revision+1 WHERE workspace_id=?1 AND "
             "chat_id=?2 AND id=?3 AND revision=?4 AND state='active'";
    case ScheduleEdit::resume:
      return "UPDATE local_agent_schedules SET state='active',revision=revision+1 WHERE workspace_id=?1 AND "
             "chat_id=?2 AND id=?3 AND revision=?4 AND state='paused'";
    case ScheduleEdit::remove:
      break;
  }
  // remove falls through to here with no state test, so a schedule in any state can be deleted;
  // the final return also covers any other enum value.
  return "DELETE FROM local_agent_schedules WHERE workspace_id=?1 AND chat_id=?2 AND id=?3 AND revision=?4";
}

}  // namespace

Result<Json> view_schedule(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                           std::optional<std::string_view> id) {
  auto rows =
      schedule_rows(connection, "WHERE workspace_id=?1 AND chat_id=?2 AND id=?3", {workspace_id, chat_id, text_or_null(id)});
  if (!rows) return fail(rows.error());
  // No row, from an unknown or missing id, becomes kScheduleNotFound; otherwise the first row
  // returned is used.
  if (rows->empty()) return fail(std::string(kScheduleNotFound));
  return std::move(rows->front());
}

Result<Json> list_schedules(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id) {
  return schedule_rows(connection, "WHERE workspace_id=?1 AND chat_id=?2 ORDER BY next_at,id", {workspace_id, chat_id});
}

Result<bool> insert_schedule(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                             std::string_view id, std::string_view prompt, std::int64_t next_at,
                             std::int64_t interval_ms) {
  // The count guard is part of the insert, so the limit holds without a transaction.
  auto inserted = run_one(connection,
                          "INSERT INTO local_agent_schedules(workspace_id,chat_id,id,prompt,next_at,interval_ms,state,revision)\n"
                          "            SELECT ?1,?2,?3,?4,?5,?6,'active',1 WHERE (SELECT COUNT(*) FROM "
                          "local_agent_schedules WHERE workspace_id=?1 AND chat_id=?2)<32",
                          {workspace_id, chat_id, id, prompt, next_at, interval_ms});
  if (!inserted) return fail(inserted.error());
  // INSERT … SELECT with a false WHERE inserts nothing and reports 0: with 31 schedules stored,
  // 31<32 lets the row in, and with 32 it gives false.
  return *inserted == 1;
}

Result<bool> edit_schedule(AccountConnection& connection, std::string_view workspace_id, std::string_view chat_id,
                           std::optional<std::string_view> id, std::optional<std::int64_t> revision, ScheduleEdit edit) {
  // A missing revision binds NULL, and revision=NULL never matches, so such an edit changes
  // nothing and returns false.
  const SqlValue expected = revision ? SqlValue(*revision) : SqlValue(nullptr);
  auto changed = run_one(connection, edit_statement(edit), {workspace_id, chat_id, text_or_null(id), expected});
  if (!changed) return fail(changed.error());
  // Matching revision=?4 means a schedule edited since the caller read it, and so at a higher
  // revision, is left untouched and gives false.
  return *changed == 1;
}

}  // namespace quarvel
