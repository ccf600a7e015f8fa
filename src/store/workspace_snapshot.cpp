/*
 * Builds one workspace's snapshot through the single database handle taken from connection.lock().
 * The documents and the runs are each read by binding the workspace id as ?1 into a prepared query
 * and passing every stepped row through a row converter. After that, one count query per document
 * kind fills "counts" and the running total. Any failed prepare, bind, step or column read ends
 * the whole snapshot with that error. run_row_json reads its columns by position, so it depends on
 * the order kept in kRunColumns.
 */
#include "store/workspace_snapshot.hpp"

#include <cstdint>
#include <string>

#include "store/documents.hpp"

namespace quarvel {
namespace {

// run_row_json reads these columns by index. The literal NULL at index 10 gives every run a null
// "result", and index 11 takes mode from the input JSON's $.mode field.
constexpr std::string_view kRunColumns =
    "SELECT id,workspace_id,source_id,title,status,stage,progress,created_at,updated_at,error,NULL,"
    "json_extract(input,'$.mode'),usage FROM agent_runs";

// A text column that may be NULL.
Result<Json> optional_text(const SqliteStatement& row, int column) {
  // NULL is tested first so it becomes JSON null instead of going through column_text.
  if (row.column_is_null(column)) return Json(nullptr);
  auto text = row.column_text(column);
  if (!text) return fail(text.error());
  return Json(std::move(*text));
}

// Every row of a bound query through `to_json`; the first failing row fails the list.
template <class ToJson>
Result<Json> rows_of(SqliteStatement& query, ToJson to_json) {
  Json list = Json::array();
  for (;;) {
    auto more = query.step();
    if (!more) return fail(more.error());
    // step() yields false once the rows run out; a workspace with no rows gives an empty array.
    if (!*more) return list;
    auto item = to_json(query);
    if (!item) return fail(item.error());
    list.push_back(std::move(*item));
  }
}

Result<Json> list_for_workspace(SqliteDb& db, const std::string& sql, std::string_view workspace_id,
                                Result<Json> (*to_json)(const SqliteStatement&)) {
  auto query = db.prepare(sql);
  if (!query) return fail(query.error());
  // The caller's SQL must refer to the workspace id as ?1.
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(bound.error());
  return rows_of(*query, to_json);
}

Result<std::int64_t> count_of_kind(SqliteDb& db, std::string_view workspace_id, std::string_view kind) {
  auto query = db.prepare("SELECT count(*) FROM documents WHERE workspace_id=?1 AND kind=?2");
  if (!query) return fail(query.error());
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(bound.error());
  if (auto bound = query->bind_text(2, kind); !bound) return fail(bound.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  // Fails with this text instead of reading a column from a statement that produced no row.
  if (!*row) return fail("Query returned no rows");
  return query->column_int64(0);
}

}  // namespace

Result<Json> run_row_json(const SqliteStatement& row) {
  Json run = Json::object();
  static constexpr std::pair<int, const char*> kTexts[] = {
      {0, "id"}, {1, "workspaceId"}, {2, "sourceId"}, {3, "title"}, {4, "status"}, {5, "stage"}};
  for (const auto& [column, key] : kTexts) {
    auto text = row.column_text(column);
    if (!text) return fail(text.error());
    run[key] = std::move(*text);
  }
  static constexpr std::pair<int, const char*> kIntegers[] = {{6, "progress"}, {7, "createdAt"}, {8, "updatedAt"}};
  for (const auto& [column, key] : kIntegers) {
    auto number = row.column_int64(column);
    if (!number) return fail(number.error());
    run[key] = *number;
  }
  static constexpr std::pair<int, const char*> kOptionalTexts[] = {{9, "error"}, {10, "result"}};
  for (const auto& [column, key] : kOptionalTexts) {
    auto text = optional_text(row, column);
    if (!text) return fail(text.error());
    run[key] = std::move(*text);
  }
  auto mode = optional_text(row, 11);
  if (!mode) return fail(mode.error());
  // A run whose input has no $.mode reads as "local".
  run["mode"] = mode->is_null() ? Json("local") : std::move(*mode);
  auto usage = optional_text(row, 12);
  if (!usage) return fail(usage.error());
  Json parsed_usage = nullptr;
  if (usage->is_string()) {
    // Text that does not parse leaves usage null without failing the row; a NULL column stays null
    // as well.
    if (auto parsed = parse_json(usage->get_ref<const std::string&>())) parsed_usage = std::move(*parsed);
  }
  run["usage"] = std::move(parsed_usage);
  return run;
}

Result<Json> workspace_snapshot_of(AccountConnection& connection, std::string_view workspace_id) {
  // A missing workspace fails with that call's error before any query runs.
  if (auto exists = workspace_exists(connection, workspace_id); !exists) return fail(exists.error());
  auto db = connection.lock();
  if (!db) return fail(db.error());

  auto documents = list_for_workspace(
      **db, std::string(kDocumentSummaryColumns) + " WHERE workspace_id=?1 ORDER BY updated_at DESC LIMIT 300",
      workspace_id, document_summary_json);
  if (!documents) return fail(documents.error());
  auto runs = list_for_workspace(**db,
                                 std::string(kRunColumns) + " WHERE workspace_id=?1 ORDER BY created_at DESC LIMIT 50",
                                 workspace_id, run_row_json);
  if (!runs) return fail(runs.error());

  Json counts = Json::object();
  std::int64_t total = 0;
  // The total sums only the kinds in kDocumentKinds: counts of 3, 0 and 2 give totalDocuments 5.
  for (std::string_view kind : kDocumentKinds) {
    auto count = count_of_kind(**db, workspace_id, kind);
    if (!count) return fail(count.error());
    counts[std::string(kind)] = *count;
    total += *count;
  }
  return Json{{"documents", std::move(*documents)},
              {"runs", std::move(*runs)},
              {"counts", std::move(counts)},
              {"totalDocuments", total}};
}

}  // namespace quarvel
