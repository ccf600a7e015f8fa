/*
 * Keeps local workspaces and the one stored "workspace" preference row. Workspace rows become JSON
 * through workspace_row_json, both when listed and when a workspace is created. Preferences are
 * read through read_stored_preferences, which also finds the oldest workspace as a default. A save
 * checks the given object field by field, rebuilds it with only route, theme and workspaceId, and
 * then upserts it. Each function takes the connection's lock only around its own statements.
 */
#include "store/local_workspaces.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/ids.hpp"
#include "common/titles.hpp"
#include "store/documents.hpp"

namespace quarvel {
namespace {

bool is_one_of(std::string_view value, const auto& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// The member's text when it is one of `allowed`.
std::optional<std::string> allowed_text(const Json& object, std::string_view key, const auto& allowed) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  if (!is_one_of(text, allowed)) return std::nullopt;
  return text;
}

// value is empty when no preference row exists; oldest_workspace_id is always filled on success.
struct StoredPreferences {
  std::optional<std::string> value;
  std::string oldest_workspace_id;
};

Result<StoredPreferences> read_stored_preferences(SqliteDb& db) {
  StoredPreferences found;
  auto value = db.prepare("SELECT value FROM preferences WHERE key='workspace'");
  if (!value) return fail(value.error());
  auto has_value = value->step();
  if (!has_value) return fail(has_value.error());
  if (*has_value) {
    auto text = value->column_text(0);
    if (!text) return fail(text.error());
    found.value = std::move(*text);
  }
  auto oldest = db.prepare("SELECT id FROM workspaces ORDER BY created_at LIMIT 1");
  if (!oldest) return fail(oldest.error());
  auto has_oldest = oldest->step();
  if (!has_oldest) return fail(has_oldest.error());
  // An account without any workspace fails here, even when a stored preference exists.
  if (!*has_oldest) return fail("Query returned no rows");
  auto id = oldest->column_text(0);
  if (!id) return fail(id.error());
  found.oldest_workspace_id = std::move(*id);
  return found;
}

}  // namespace

// Reads columns by position: id, name and kind as text, then created_at as an integer.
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

Result<Json> list_workspaces(AccountConnection& connection) {
  // The lock is held for the whole listing, until the last row has been read.
  auto db = connection.lock();
  if (!db) return fail(db.error());
  auto rows = (*db)->prepare("SELECT id,name,kind,created_at FROM workspaces ORDER BY created_at");
  if (!rows) return fail(rows.error());
  Json list = Json::array();
  for (;;) {
    auto more = rows->step();
    if (!more) return fail(more.error());
    if (!*more) return list;
    auto row = workspace_row_json(*rows);
    if (!row) return fail(row.error());
    list.push_back(std::move(*row));
  }
}

Result<Json> stored_preferences_or_default(AccountConnection& connection) {
  // The lambda limits the lock to the two reads; parsing happens after the lock is released.
  Result<StoredPreferences> stored = [&]() -> Result<StoredPreferences> {
    auto db = connection.lock();
    if (!db) return fail(db.error());
    return read_stored_preferences(**db);
  }();
  if (!stored) return fail(stored.error());
  if (stored->value) {
    // Any valid JSON is returned as it is, even one that is not an object. Text that does not
    // parse falls back to the default without an error.
    if (auto parsed = parse_json(*stored->value)) return std::move(*parsed);
  }
  return Json{{"theme", "system"}, {"workspaceId", stored->oldest_workspace_id}, {"route", "today"}};
}

Result<Json> create_local_workspace(AccountConnection& connection, std::string_view name, std::string_view kind,
                                    const Clock& clock) {
  // check_title returns the trimmed name, and that trimmed name is what gets stored and returned.
  auto trimmed = check_title(name);
  if (!trimmed) return fail(trimmed.error());
  if (!is_one_of(kind, kWorkspaceKinds)) return fail(std::string(kWorkspaceKindInvalid));
  const std::string id = new_uuid_text();
  const auto created_at = static_cast<std::int64_t>(now_unix_ms(clock));
  {
    auto db = connection.lock();
    if (!db) return fail(db.error());
    // VALUES without column names depends on the table's column order being id, name, kind,
    // created_at.
    auto inserted = (*db)->run("INSERT INTO workspaces VALUES(?1,?2,?3,?4)", {id, *trimmed, kind, created_at});
    if (!inserted) return fail(inserted.error());
  }
  // Built from the inputs, not read back from the database.
  return Json{{"id", id}, {"name", std::move(*trimmed)}, {"kind", std::string(kind)}, {"createdAt", created_at}};
}

Status save_workspace_preferences(AccountConnection& connection, const Json& preferences) {
  const Json* workspace_id = nullptr;
  if (preferences.is_object()) {
    auto found = preferences.find("workspaceId");
    if (found != preferences.end() && found->is_string()) workspace_id = &*found;
  }
  if (workspace_id == nullptr) return fail(std::string(kPreferencesWithoutWorkspace));
  const auto& id = workspace_id->get_ref<const std::string&>();
  // Takes and releases the lock on its own; the write below takes it again.
  if (auto exists = workspace_exists(connection, id); !exists) return exists;
  auto theme = allowed_text(preferences, "theme", kThemes);
  // The route is only looked at once the theme is valid; either one failing gives
  // kPreferencesInvalid.
  auto route = theme ? allowed_text(preferences, "route", kRoutes) : std::nullopt;
  if (!theme || !route) return fail(std::string(kPreferencesInvalid));

  const std::string text = write_json(Json{{"route", *route}, {"theme", *theme}, {"workspaceId", id}});
  auto db = connection.lock();
  if (!db) return fail(db.error());
  // The upsert keeps a single row keyed 'workspace': the first save inserts it, and later saves
  // overwrite its value.
  auto written = (*db)->run(
      "INSERT INTO preferences VALUES('workspace',?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value", {text});
  if (!written) return fail(written.error());
  return {};
}

}  // namespace quarvel
