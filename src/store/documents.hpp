#pragma once
// Documents of a local workspace: titled Markdown texts with a kind, a status and a
// revision that every update raises by one. Never deleted. Each operation takes the
// account connection's lock only for its own statements (a save takes it three times),
// so the revision check in the update, not the lock, keeps concurrent editors apart.
// Errors are the texts below, or SQLite's own text for a failing statement.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kWorkspaceMissing = "工作空间不存在";
inline constexpr std::string_view kDocumentInvalid = "资料类型、状态或大小无效（最多 2 MiB）";
inline constexpr std::string_view kSaveConflict = "保存冲突：资料已更新，请重新打开后再编辑。当前编辑内容仍保留。";
inline constexpr std::string_view kDocumentMissing = "资料不存在或不属于当前空间";
inline constexpr std::string_view kSearchTooLong = "搜索内容过长";

// In this order everywhere kinds are listed (the snapshot's counts too).
inline constexpr std::array<std::string_view, 6> kDocumentKinds = {"goal",  "note",  "material",
                                                                    "lesson", "class", "assignment"};
inline constexpr std::array<std::string_view, 2> kDocumentStatuses = {"draft", "done"};
inline constexpr std::size_t kMaxDocumentBodyBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxSearchChars = 120;
inline constexpr int kSearchResultLimit = 50;
// Below this many characters a search is a substring scan; from it on, the trigram index.
inline constexpr std::size_t kTrigramSearchMinChars = 3;

// The columns of a DocumentSummary, in the order document_summary_json reads them; each
// query appends its own condition. The excerpt is cut by the database: bodies stay there.
inline constexpr std::string_view kDocumentSummaryColumns =
    "SELECT id,workspace_id,kind,title,status,revision,updated_at,substr(body,1,110) FROM documents";

// What a save asks for. Without expected_revision it creates the document (with `id` when
// given, taken as it is, else a new one); with it, it updates the stored document that is
// at that revision.
struct SaveDocument {
  std::optional<std::string> id;
  std::string workspace_id;
  std::string kind;
  std::string title;
  std::string body;
  std::string status;
  std::optional<std::int64_t> expected_revision;
};

// kWorkspaceMissing unless the local workspace has a row.
Status workspace_exists(AccountConnection& connection, std::string_view workspace_id);

// The current row of a query over kDocumentSummaryColumns, as
// {"excerpt","id","kind","revision","status","title","updatedAt","workspaceId"}. A column
// of another type fails with SQLite's type error.
Result<Json> document_summary_json(const SqliteStatement& row);

// The summary plus "body"; kDocumentMissing when the workspace holds no such document.
// Does not look at the workspace row. Both reads happen under one hold of the lock.
Result<Json> read_document_row(AccountConnection& connection, std::string_view workspace_id, std::string_view id);

// Checks (workspace, title, kind/status/size), then inserts or updates, and reads the
// stored document back. An update that matches no row (stale revision, another
// workspace, another kind, unknown id) fails with kSaveConflict and writes nothing.
Result<Json> save_document_row(AccountConnection& connection, const SaveDocument& input, const Clock& clock);

// Below this many index matches in the whole account, a search starts from the matches;
// from it on, it walks the workspace's documents newest first until it has 50.
inline constexpr int kSearchMatchesToWalk = 1000;

// The statement a search runs, for callers that want to run it themselves (benchmarks):
// ?1 is the workspace id, ?2 `parameter`. `query` is already trimmed and 1 to 120
// characters long. A query holding U+0000 is a substring scan whatever its length. For 3
// characters or more this reads the matches from the trigram index
// (up to kSearchMatchesToWalk + 1) to choose the plan: the same rows either way, but a few
// matches are looked up directly (?2 is then their rowids as a JSON array) instead of
// being searched for among every document of the workspace.
struct DocumentSearch {
  std::string sql;
  std::string parameter;
};
Result<DocumentSearch> plan_document_search(SqliteDb& db, std::string_view query);

// At most 50 summaries of the workspace's documents whose title or body holds the query,
// newest update first. The query is trimmed: empty gives [] without a search, more than 120
// characters kSearchTooLong. Under 3 characters (or holding U+0000) a case-sensitive
// substring scan; from 3 on, the query as one literal phrase against the trigram index
// (case-insensitive). The lock is held for the search's statements only.
Result<Json> search_document_rows(AccountConnection& connection, std::string_view workspace_id,
                                  std::string_view query);

}  // namespace quarvel
