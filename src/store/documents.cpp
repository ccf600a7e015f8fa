/*
 * Stores and finds a workspace's documents in SQLite. A save checks its input, then write_document
 * either inserts at revision 1 or updates only the row still at the expected revision, and
 * read_document_row reads the stored row back, so the caller sees what the database holds. A
 * search trims and bounds the query, then plan_document_search picks a substring scan, a walk of
 * the trigram index or a lookup of a few matched rowids, and summaries_of turns each row into
 * JSON. kDocumentSummaryColumns and document_summary_json must agree on column positions 0 to 7.
 */
#include "store/documents.hpp"

#include <algorithm>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/titles.hpp"

namespace quarvel {
namespace {

bool is_one_of(std::string_view value, const auto& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Binds the values to positions 1, 2, 3… in the order given and returns the first failing bind's
// error, leaving the later values unbound.
Status bind_all(SqliteStatement& statement, std::initializer_list<SqlValue> parameters) {
  int index = 1;
  for (const SqlValue& value : parameters) {
    if (auto bound = statement.bind(index++, value); !bound) return bound;
  }
  return {};
}

// Every row of a bound summary query; the first row that fails fails the whole list.
Result<Json> summaries_of(SqliteStatement& query) {
  Json list = Json::array();
  for (;;) {
    auto more = query.step();
    if (!more) return fail(more.error());
    // A query with no rows gives an empty array, not an error.
    if (!*more) return list;
    auto summary = document_summary_json(query);
    if (!summary) return fail(summary.error());
    list.push_back(std::move(*summary));
  }
}

// A literal FTS5 phrase: quotes doubled, the whole enclosed in quotes.
std::string fts_phrase(std::string_view text) {
  // Example: a"b becomes "a""b", so a quote in the query is matched literally instead of ending
  // the phrase.
  std::string phrase = "\"";
  for (char c : text) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  phrase += '"';
  return phrase;
}

// With expected_revision, the update's WHERE checks id, workspace, revision and kind together and
// raises the revision inside the statement. Two editors who both read revision 4 cannot both
// write: the first makes it 5, and the second then matches no row. The kind is never changed by an
// update.
Status write_document(SqliteDb& db, const SaveDocument& input, const std::string& id, const std::string& title,
                      std::int64_t now) {
  if (input.expected_revision) {
    auto changed = db.run(
        "UPDATE documents SET title=?1,body=?2,status=?3,revision=revision+1,updated_at=?4 "
        "WHERE id=?5 AND workspace_id=?6 AND revision=?7 AND kind=?8",
        {title, input.body, input.status, now, id, input.workspace_id, *input.expected_revision, input.kind});
    if (!changed) return fail(changed.error());
    // A count of 0 means a stale revision, another workspace, another kind or an unknown id; all
    // of these are reported as the same conflict.
    if (*changed != 1) return fail(std::string(kSaveConflict));
    return {};
  }
  auto inserted = db.run(
      "INSERT INTO documents(id,workspace_id,kind,title,body,status,revision,updated_at) "
      "VALUES(?1,?2,?3,?4,?5,?6,1,?7)",
      {id, input.workspace_id, input.kind, title, input.body, input.status, now});
  if (!inserted) return fail(inserted.error());
  return {};
}

}  // namespace

// EXISTS always yields exactly one row holding 0 or 1, so the no-row branch is only a guard.
Status workspace_exists(AccountConnection& connection, std::string_view workspace_id) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  auto query = (*db)->prepare("SELECT EXISTS(SELECT 1 FROM workspaces WHERE id=?1)");
  if (!query) return fail(query.error());
  if (auto bound = query->bind_text(1, workspace_id); !bound) return bound;
  auto row = query->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Query returned no rows");
  auto found = query->column_int64(0);
  if (!found) return fail(found.error());
  if (*found == 0) return fail(std::string(kWorkspaceMissing));
  return {};
}

// Reads columns by position: 0 to 4 as text, 5 and 6 as integers, 7 (the excerpt) as text.
Result<Json> document_summary_json(const SqliteStatement& row) {
  auto id = row.column_text(0);
  if (!id) return fail(id.error());
  auto workspace_id = row.column_text(1);
  if (!workspace_id) return fail(workspace_id.error());
  auto kind = row.column_text(2);
  if (!kind) return fail(kind.error());
  auto title = row.column_text(3);
  if (!title) return fail(title.error());
  auto status = row.column_text(4);
  if (!status) return fail(status.error());
  auto revision = row.column_int64(5);
  if (!revision) return fail(revision.error());
  auto updated_at = row.column_int64(6);
  if (!updated_at) return fail(updated_at.error());
  auto excerpt = row.column_text(7);
  if (!excerpt) return fail(excerpt.error());
  return Json{{"id", std::move(*id)},         {"workspaceId", std::move(*workspace_id)},
              {"kind", std::move(*kind)},     {"title", std::move(*title)},
              {"status", std::move(*status)}, {"revision", *revision},
              {"updatedAt", *updated_at},     {"excerpt", std::move(*excerpt)}};
}

// Two statements: the summary query gives the same JSON shape that lists use, and the body is read
// separately and added under "body". Both are filtered by workspace, so an id from another
// workspace counts as missing.
Result<Json> read_document_row(AccountConnection& connection, std::string_view workspace_id, std::string_view id) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  auto summary_query = (*db)->prepare(std::string(kDocumentSummaryColumns) + " WHERE workspace_id=?1 AND id=?2");
  if (!summary_query) return fail(summary_query.error());
  if (auto bound = bind_all(*summary_query, {workspace_id, id}); !bound) return fail(bound.error());
  auto found = summary_query->step();
  if (!found) return fail(found.error());
  if (!*found) return fail(std::string(kDocumentMissing));
  auto document = document_summary_json(*summary_query);
  if (!document) return fail(document.error());

  auto body_query = (*db)->prepare("SELECT body FROM documents WHERE workspace_id=?1 AND id=?2");
  if (!body_query) return fail(body_query.error());
  if (auto bound = bind_all(*body_query, {workspace_id, id}); !bound) return fail(bound.error());
  auto has_body = body_query->step();
  if (!has_body) return fail(has_body.error());
  if (!*has_body) return fail(std::string(kDocumentMissing));
  auto body = body_query->column_text(0);
  if (!body) return fail(body.error());
  (*document)["body"] = std::move(*body);
  return document;
}

// The lock is taken three times in turn: by workspace_exists, by the write block and by
// read_document_row.
Result<Json> save_document_row(AccountConnection& connection, const SaveDocument& input, const Clock& clock) {
  if (auto exists = workspace_exists(connection, input.workspace_id); !exists) return fail(exists.error());
  auto title = check_title(input.title);
  if (!title) return fail(title.error());
  if (!is_one_of(input.kind, kDocumentKinds) || !is_one_of(input.status, kDocumentStatuses) ||
      input.body.size() > kMaxDocumentBodyBytes) {
    return fail(std::string(kDocumentInvalid));
  }
  // On an update, input.id names the row to change; without one, a fresh UUID is created, which
  // can match no row and so gives a conflict.
  const std::string id = input.id ? *input.id : new_uuid_text();
  const auto now = static_cast<std::int64_t>(now_unix_ms(clock));
  {
    auto db = connection.lock();
    if (!db) return fail(db.error());
    const WriteMemory memory;
    auto written = write_document(**db, input, id, *title, now);
    // Called whether or not the write succeeded, before any error is returned.
    memory.release_if_large(**db);
    if (!written) return fail(written.error());
  }
  return read_document_row(connection, input.workspace_id, id);
}

Result<DocumentSearch> plan_document_search(SqliteDb& db, std::string_view query) {
  // The index's query text ends at a NUL, which makes any phrase holding one unterminated:
  // such a query is looked for as it is written, as a short one is.
  if (count_chars(query) < kTrigramSearchMinChars || query.find('\0') != std::string_view::npos) {
    return DocumentSearch{
        std::string(kDocumentSummaryColumns) +
            " WHERE workspace_id=?1 AND (instr(title,?2)>0 OR instr(body,?2)>0) ORDER BY updated_at DESC LIMIT 50",
        std::string(query)};
  }
  std::string phrase = fts_phrase(query);
  // The probe covers the whole index, not just one workspace. Its limit of kSearchMatchesToWalk +
  // 1 = 1001 rows is enough to tell "more than 1000" without reading every match.
  auto probe = db.prepare("SELECT rowid FROM documents_fts WHERE documents_fts MATCH ?1 LIMIT ?2");
  if (!probe) return fail(probe.error());
  if (auto bound = bind_all(*probe, {phrase, std::int64_t{kSearchMatchesToWalk + 1}}); !bound) return fail(bound.error());
  std::string rowids = "[";
  int matches = 0;
  for (;;) {
    auto row = probe->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto rowid = probe->column_int64(0);
    if (!rowid) return fail(rowid.error());
    // Puts a comma before every rowid except the first: the rowids 12, 40 and 7 give "[12,40,7]".
    // No matches give "[]", and then the lookup plan finds nothing.
    if (matches++ > 0) rowids += ',';
    rowids += std::to_string(*rowid);
  }
  rowids += ']';
  // Example: 1001 rows fetched gives matches = 1001 > 1000, so the walk plan is used with the
  // phrase. With 1000 or fewer, the rowid list is used.
  if (matches > kSearchMatchesToWalk) {
    // Many matches: walking the workspace's documents newest first soon finds 50 of them.
    return DocumentSearch{std::string(kDocumentSummaryColumns) +
                              " WHERE workspace_id=?1 AND rowid IN (SELECT rowid FROM documents_fts WHERE "
                              "documents_fts MATCH ?2) ORDER BY updated_at DESC LIMIT 50",
                          std::move(phrase)};
  }
  // Few matches: the ones found are sorted by time without reading their bodies, and only
  // the newest 50 are read whole. "+workspace_id" keeps SQLite from walking the index.
  return DocumentSearch{std::string(kDocumentSummaryColumns) +
                            " WHERE rowid IN (SELECT rowid FROM documents WHERE +workspace_id=?1 AND rowid IN "
                            "(SELECT value FROM json_each(?2)) ORDER BY updated_at DESC LIMIT 50) "
                            "ORDER BY updated_at DESC",
                        std::move(rowids)};
}

Result<Json> search_document_rows(AccountConnection& connection, std::string_view workspace_id,
                                  std::string_view query) {
  // The workspace is checked before the query, so a missing workspace fails even for an empty
  // query.
  if (auto exists = workspace_exists(connection, workspace_id); !exists) return fail(exists.error());
  const std::string_view trimmed = trim_white_space(query);
  if (trimmed.empty()) return Json::array();
  if (count_chars(trimmed) > kMaxSearchChars) return fail(std::string(kSearchTooLong));

  auto db = connection.lock();
  if (!db) return fail(db.error());
  auto search = plan_document_search(**db, trimmed);
  if (!search) return fail(search.error());
  auto statement = (*db)->prepare(search->sql);
  if (!statement) return fail(statement.error());
  // ?1 is the workspace id in every plan. ?2 is bound once, even where the SQL uses it twice.
  if (auto bound = bind_all(*statement, {workspace_id, search->parameter}); !bound) return fail(bound.error());
  // The lock guard `db` stays alive until every row has been read.
  return summaries_of(*statement);
}

}  // namespace quarvel
