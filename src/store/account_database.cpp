/*
 * Opens an account database and readies it for use. After the busy time-out is set, a newer file
 * is refused, the journal is switched to WAL with retries, and the durability and foreign-key
 * settings are applied. The schema upgrade, the default workspace and the stopping of legacy runs
 * then share one write transaction, so another process opening the same file waits instead of
 * running the same checks alongside. Work still recorded as running is marked interrupted last,
 * after that commit.
 */
#include "store/account_database.hpp"

#include <sqlite3.h>

#include <thread>

#include "common/ids.hpp"
#include "store/account_schema.hpp"

namespace quarvel {
namespace {

// The busy handler waits up to this long for a lock held by another connection before a statement
// fails with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 3000;
constexpr auto kWalRetryFor = std::chrono::seconds(3);
constexpr auto kWalRetryPause = std::chrono::milliseconds(15);

// Another process may hold the file while it switches journal modes.
Status enter_wal(SqliteDb& db) {
  // The WAL switch is retried every 15 ms until 3 s after the first attempt; once the deadline
  // passes, the last failure is returned.
  const auto deadline = std::chrono::steady_clock::now() + kWalRetryFor;
  for (;;) {
    auto done = db.exec("PRAGMA journal_mode=WAL");
    if (done) return {};
    // The low byte of an extended result code is its primary code, so every SQLITE_BUSY variant
    // counts as busy. Any other error stops the retries at once.
    const bool busy = (sqlite3_errcode(db.handle()) & 0xff) == SQLITE_BUSY;
    if (!busy || std::chrono::steady_clock::now() >= deadline) return done;
    std::this_thread::sleep_for(kWalRetryPause);
  }
}

std::int64_t unix_ms(const Clock& clock) { return static_cast<std::int64_t>(now_unix_ms(clock)); }

Status add_default_workspace(SqliteDb& db, const Clock& clock) {
  auto count = db.prepare("SELECT count(*) FROM workspaces");
  if (!count) return fail(count.error());
  auto row = count->step();
  if (!row) return fail(row.error());
  auto existing = count->column_int64(0);
  if (!existing) return fail(existing.error());
  // This runs inside the opening's BEGIN IMMEDIATE, which holds the write lock from the start, so
  // two processes cannot both see zero and each insert a workspace.
  if (*existing > 0) return {};
  const std::string id = new_uuid_text();
  auto inserted = db.run("INSERT INTO workspaces(id,name,kind,created_at) VALUES(?1,?2,'personal',?3)",
                         {id, kDefaultWorkspaceName, unix_ms(clock)});
  if (!inserted) return fail(inserted.error());
  return {};
}

Status stop_legacy_runs(SqliteDb& db, const Clock& clock) {
  auto stopped = db.run(
      "UPDATE agent_runs SET status='interrupted', stage=?1, updated_at=?2 "
      "WHERE status IN ('queued','running','cancelling')",
      {kRunStoppedStage, unix_ms(clock)});
  if (!stopped) return fail(stopped.error());
  return {};
}

Status prepare_contents(SqliteDb& db, const Clock& clock) {
  // IMMEDIATE takes the write lock before the first read, so the version and the counts read below
  // cannot change before the writes that depend on them.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
  Status done = bring_schema_up_to_date(db);
  if (done) done = add_default_workspace(db, clock);
  if (done) done = stop_legacy_runs(db, clock);
  if (done) done = db.exec("COMMIT");
  if (!done) db.roll_back();
  return done;
}

// A newer file is refused before the journal mode is switched: that switch alone would
// rewrite the header of a file kept in rollback-journal mode.
Status refuse_newer(SqliteDb& db) {
  auto version = read_user_version(db);
  if (!version) return fail(version.error());
  if (*version > kAccountSchemaVersion) return fail(std::string(kNewerDatabaseRefused));
  return {};
}

}  // namespace

Status mark_interrupted_at_open(SqliteDb& db, const Clock& clock) {
  auto jobs = db.run("UPDATE local_agent_jobs SET status='interrupted', result=?1 WHERE status='running'",
                     {kJobInterruptedResult});
  if (!jobs) return fail(jobs.error());
  const std::int64_t now = unix_ms(clock);
  if (auto begun = db.exec("BEGIN"); !begun) return begun;
  // The chats first: the next statement removes the running turns this one looks for.
  auto chats = db.run(
      "UPDATE local_agent_chats SET revision=revision+1, updated_at=?1 WHERE EXISTS("
      "SELECT 1 FROM local_agent_turns t WHERE t.workspace_id=local_agent_chats.workspace_id "
      "AND t.chat_id=local_agent_chats.id AND t.status='running')",
      {now});
  // When the chats update failed, turns carries its error, so the turn update is skipped and the
  // transaction rolls back.
  Result<std::int64_t> turns = chats;
  if (chats) {
    turns = db.run(
        "UPDATE local_agent_turns SET status='interrupted', finished_at=?1, error=CASE WHEN EXISTS("
        "SELECT 1 FROM local_agent_model_calls m WHERE m.workspace_id=local_agent_turns.workspace_id "
        "AND m.chat_id=local_agent_turns.chat_id AND m.turn_id=local_agent_turns.id) THEN ?2 ELSE ?3 END "
        "WHERE status='running'",
        {now, kTurnInterruptedAfterModelCall, kTurnInterrupted});
  }
  // The jobs update above ran outside this transaction, so a rollback here leaves those jobs
  // marked interrupted.
  Status done = turns ? db.exec("COMMIT") : Status(fail(turns.error()));
  if (!done) db.roll_back();
  return done;
}

Result<SqliteDb> open_account_database(const std::filesystem::path& file, const Clock& clock) {
  auto db = SqliteDb::open(file);
  if (!db) return db;
  if (int code = sqlite3_busy_timeout(db->handle(), kBusyTimeoutMs); code != SQLITE_OK) return fail(db->error_text());
  if (auto newer = refuse_newer(*db); !newer) return fail(newer.error());
  if (auto wal = enter_wal(*db); !wal) return fail(wal.error());
  if (auto pragmas = db->exec("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"); !pragmas) {
    return fail(pragmas.error());
  }
  if (auto contents = prepare_contents(*db, clock); !contents) return fail(contents.error());
  if (auto interrupted = mark_interrupted_at_open(*db, clock); !interrupted) return fail(interrupted.error());
  return db;
}

}  // namespace quarvel
