#include "store/account_database.hpp"

#include <sqlite3.h>

#include <thread>

#include "common/ids.hpp"

namespace quarvel {
namespace {

constexpr int kBusyTimeoutMs = 3000;
constexpr auto kWalRetryFor = std::chrono::seconds(3);
constexpr auto kWalRetryPause = std::chrono::milliseconds(15);

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS workspaces("
    "id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS preferences(key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// Another process may hold the file while it switches journal modes.
Status enter_wal(SqliteDb& db) {
  const auto deadline = std::chrono::steady_clock::now() + kWalRetryFor;
  for (;;) {
    auto done = db.exec("PRAGMA journal_mode=WAL");
    if (done) return {};
    const bool busy = (sqlite3_errcode(db.handle()) & 0xff) == SQLITE_BUSY;
    if (!busy || std::chrono::steady_clock::now() >= deadline) return done;
    std::this_thread::sleep_for(kWalRetryPause);
  }
}

Status add_default_workspace(SqliteDb& db, const Clock& clock) {
  auto count = db.prepare("SELECT count(*) FROM workspaces");
  if (!count) return fail(count.error());
  auto row = count->step();
  if (!row) return fail(row.error());
  auto existing = count->column_int64(0);
  if (!existing) return fail(existing.error());
  if (*existing > 0) return {};

  auto insert = db.prepare("INSERT INTO workspaces(id,name,kind,created_at) VALUES(?1,?2,'personal',?3)");
  if (!insert) return fail(insert.error());
  Status bound = insert->bind_text(1, new_uuid_text());
  if (bound) bound = insert->bind_text(2, kDefaultWorkspaceName);
  if (bound) bound = insert->bind_int64(3, static_cast<std::int64_t>(now_unix_ms(clock)));
  if (!bound) return bound;
  if (auto done = insert->step(); !done) return fail(done.error());
  return {};
}

Status prepare_tables(SqliteDb& db, const Clock& clock) {
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
  Status done = db.exec(kSchema);
  if (done) done = add_default_workspace(db, clock);
  if (done) done = db.exec("COMMIT");
  if (!done) db.roll_back();
  return done;
}

}  // namespace

Result<SqliteDb> open_account_database(const std::filesystem::path& file, const Clock& clock) {
  auto db = SqliteDb::open(file);
  if (!db) return db;
  if (int code = sqlite3_busy_timeout(db->handle(), kBusyTimeoutMs); code != SQLITE_OK) return fail(db->error_text());
  if (auto wal = enter_wal(*db); !wal) return fail(wal.error());
  if (auto pragmas = db->exec("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"); !pragmas) {
    return fail(pragmas.error());
  }
  if (auto tables = prepare_tables(*db, clock); !tables) return fail(tables.error());
  return db;
}

}  // namespace quarvel
