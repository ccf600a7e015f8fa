/*
 * Brings an account database to the current layout in one ordered pass that is repeated on every
 * opening. Work already done is found in one of two ways: through user_version, which only the
 * version-two column uses, or by asking the file itself whether a table or column exists. Either
 * way, a file of any earlier layout ends up with the same tables. The small query helpers read one
 * integer from a one-row result and turn an EXISTS into a bool. Steps run after the tables they
 * depend on, and the first failing statement ends the pass with its error, for the caller's
 * rollback.
 */
#include "store/account_schema.hpp"

#include <string>

namespace quarvel {
namespace {

// The first layout: the document store and the legacy run records. Run on every opening.
constexpr const char* kVersionOneBatch = R"sql(
CREATE TABLE IF NOT EXISTS workspaces(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS local_file_exports(
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  PRIMARY KEY(kind, id, revision));
CREATE TABLE IF NOT EXISTS preferences(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS documents(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  status TEXT NOT NULL,
  revision INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  source_run_id TEXT UNIQUE);
CREATE INDEX IF NOT EXISTS documents_workspace ON documents(workspace_id, updated_at DESC);
CREATE VIRTUAL TABLE IF NOT EXISTS documents_fts USING fts5(
  title, body, content='documents', content_rowid='rowid', tokenize='trigram');
CREATE TRIGGER IF NOT EXISTS documents_ai AFTER INSERT ON documents BEGIN
  INSERT INTO documents_fts(rowid, title, body) VALUES(new.rowid, new.title, new.body);
END;
CREATE TRIGGER IF NOT EXISTS documents_au AFTER UPDATE ON documents BEGIN
  INSERT INTO documents_fts(documents_fts, rowid, title, body) VALUES('delete', old.rowid, old.title, old.body);
  INSERT INTO documents_fts(rowid, title, body) VALUES(new.rowid, new.title, new.body);
END;
CREATE TABLE IF NOT EXISTS agent_runs(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  source_id TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  stage TEXT NOT NULL,
  progress INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  error TEXT,
  result TEXT,
  input TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS runs_workspace ON agent_runs(workspace_id, created_at DESC);
)sql";

// This runs only for a file below version 2. The column and the new version are written together
// inside the caller's transaction, so a rolled-back opening keeps neither.
constexpr const char* kVersionTwoUpgrade = "ALTER TABLE agent_runs ADD COLUMN usage TEXT; PRAGMA user_version=2;";

// Created as one block, without IF NOT EXISTS: a file holding only part of it is refused
// with SQLite's own "already exists" error rather than completed by guesswork.
constexpr const char* kChatBlock = R"sql(
CREATE TABLE local_agent_chats(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  title TEXT NOT NULL,
  auto_title INTEGER NOT NULL,
  chat_kind TEXT NOT NULL,
  context_ref_id TEXT,
  revision INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(workspace_id, id));
CREATE INDEX local_agent_chat_list ON local_agent_chats(workspace_id, updated_at DESC);
CREATE TABLE local_agent_turns(
  id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  user_text TEXT NOT NULL,
  attachments TEXT NOT NULL,
  assistant_text TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK(status IN ('running','completed','failed','cancelled','interrupted','unknown')),
  error TEXT,
  created_at INTEGER NOT NULL,
  finished_at INTEGER,
  PRIMARY KEY(workspace_id, chat_id, id),
  FOREIGN KEY(workspace_id, chat_id) REFERENCES local_agent_chats(workspace_id, id) ON DELETE CASCADE);
CREATE UNIQUE INDEX local_agent_one_active ON local_agent_turns(workspace_id, chat_id) WHERE status='running';
CREATE INDEX local_agent_chat_history ON local_agent_turns(workspace_id, chat_id);
CREATE TABLE local_agent_model_calls(
  workspace_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  call_index INTEGER NOT NULL,
  request_id TEXT UNIQUE NOT NULL,
  PRIMARY KEY(workspace_id, chat_id, turn_id, call_index),
  FOREIGN KEY(workspace_id, chat_id, turn_id)
    REFERENCES local_agent_turns(workspace_id, chat_id, id) ON DELETE CASCADE);
CREATE TABLE local_agent_tool_events(
  workspace_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  event TEXT NOT NULL,
  FOREIGN KEY(workspace_id, chat_id, turn_id)
    REFERENCES local_agent_turns(workspace_id, chat_id, id) ON DELETE CASCADE);
CREATE INDEX local_agent_tool_history ON local_agent_tool_events(workspace_id, chat_id, turn_id);
CREATE TABLE local_agent_file_cleanup(
  workspace_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  PRIMARY KEY(workspace_id, chat_id));
)sql";

// Tables added after the chat block, each completed on its own when missing.
constexpr const char* kChatTablesAfterBlock[] = {
    R"sql(
CREATE TABLE IF NOT EXISTS local_agent_steering(
  workspace_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  id TEXT NOT NULL,
  text TEXT NOT NULL,
  PRIMARY KEY(workspace_id, chat_id, turn_id, id),
  FOREIGN KEY(workspace_id, chat_id, turn_id)
    REFERENCES local_agent_turns(workspace_id, chat_id, id) ON DELETE CASCADE);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS local_agent_context_summary(
  workspace_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  through_id TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  attempt_id TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(workspace_id, chat_id),
  FOREIGN KEY(workspace_id, chat_id) REFERENCES local_agent_chats(workspace_id, id) ON DELETE CASCADE);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS local_agent_schedules(
  workspace_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  id TEXT NOT NULL,
  prompt TEXT NOT NULL,
  next_at INTEGER NOT NULL,
  interval_ms INTEGER NOT NULL,
  state TEXT NOT NULL,
  revision INTEGER NOT NULL,
  PRIMARY KEY(workspace_id, chat_id, id),
  FOREIGN KEY(workspace_id, chat_id) REFERENCES local_agent_chats(workspace_id, id) ON DELETE CASCADE);
CREATE INDEX IF NOT EXISTS local_agent_schedule_due ON local_agent_schedules(workspace_id, state, next_at);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS local_agent_work(
  workspace_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  state TEXT NOT NULL,
  PRIMARY KEY(workspace_id, chat_id),
  FOREIGN KEY(workspace_id, chat_id) REFERENCES local_agent_chats(workspace_id, id) ON DELETE CASCADE);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS local_agent_jobs(
  workspace_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  id TEXT NOT NULL,
  label TEXT NOT NULL,
  status TEXT NOT NULL,
  prompt TEXT NOT NULL,
  result TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(workspace_id, chat_id, id),
  FOREIGN KEY(workspace_id, chat_id) REFERENCES local_agent_chats(workspace_id, id) ON DELETE CASCADE);
CREATE INDEX IF NOT EXISTS local_agent_jobs_by_status ON local_agent_jobs(status);
)sql",
};

// Tables of the project-folders and extensions subsystems, after the settings column.
constexpr const char* kLaterTables[] = {
    R"sql(
CREATE TABLE IF NOT EXISTS local_agent_folders(
  workspace_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  path TEXT NOT NULL,
  label TEXT NOT NULL,
  identity TEXT NOT NULL,
  grant_id TEXT NOT NULL,
  PRIMARY KEY(workspace_id, chat_id),
  FOREIGN KEY(workspace_id, chat_id) REFERENCES local_agent_chats(workspace_id, id) ON DELETE CASCADE);
)sql",
    // No foreign key from a binding to its project: removing a project keeps its bindings.
    R"sql(
CREATE TABLE IF NOT EXISTS local_agent_projects(
  workspace_id TEXT NOT NULL,
  id TEXT NOT NULL,
  label TEXT NOT NULL,
  path TEXT NOT NULL,
  identity TEXT NOT NULL,
  PRIMARY KEY(workspace_id, id),
  UNIQUE(workspace_id, identity));
CREATE TABLE IF NOT EXISTS local_agent_chat_projects(
  workspace_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  PRIMARY KEY(workspace_id, chat_id),
  FOREIGN KEY(workspace_id, chat_id) REFERENCES local_agent_chats(workspace_id, id) ON DELETE CASCADE);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS local_personal_skills(
  workspace_id TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  instructions TEXT NOT NULL,
  PRIMARY KEY(workspace_id, name));
CREATE TABLE IF NOT EXISTS local_mcp_servers(
  workspace_id TEXT NOT NULL,
  id TEXT NOT NULL,
  name TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  PRIMARY KEY(workspace_id, id),
  UNIQUE(workspace_id, name),
  UNIQUE(workspace_id, endpoint));
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS local_terminal_grants(
  workspace_id TEXT PRIMARY KEY NOT NULL);
)sql",
};

// Counting a chat's finished turns (the first compaction of a long chat) reads only this
// index, not every turn row. Older databases gain it at their next opening.
constexpr const char* kTurnStatusIndex =
    "CREATE INDEX IF NOT EXISTS local_agent_turn_status ON local_agent_turns(workspace_id, chat_id, status);";

// The tables that gained a visual_design column, in the order they are completed.
constexpr const char* kVisualDesignTables[] = {"local_agent_chats", "local_agent_projects"};

// The first column of the one row a query yields, as an integer.
Result<std::int64_t> single_integer(SqliteDb& db, std::string_view sql) {
  // The statement is prepared on each call. A step that yields no row is an error rather than
  // zero, so a caller never mistakes a failed lookup for a value of 0.
  auto query = db.prepare(sql);
  if (!query) return fail(query.error());
  auto row = query->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Query returned no rows");
  return query->column_int64(0);
}

// Gives true for any nonzero first column. It is meant for SELECT EXISTS(...) queries, which
// always give one row holding 0 or 1.
Result<bool> exists(SqliteDb& db, const std::string& sql) {
  auto found = single_integer(db, sql);
  if (!found) return fail(found.error());
  return *found != 0;
}

Result<bool> has_column(SqliteDb& db, std::string_view table, std::string_view column) {
  return exists(db, "SELECT EXISTS(SELECT 1 FROM pragma_table_info('" + std::string(table) + "') WHERE name='" +
                        std::string(column) + "')");
}

}  // namespace

// user_version is a field in the file's header; a freshly created file reads as 0.
Result<std::int64_t> read_user_version(SqliteDb& db) { return single_integer(db, "PRAGMA user_version"); }

Status bring_schema_up_to_date(SqliteDb& db) {
  auto version = read_user_version(db);
  if (!version) return fail(version.error());
  // Checked again here, not only by the caller, so this function never writes to a newer file even
  // when it is called on its own.
  if (*version > kAccountSchemaVersion) return fail(std::string(kNewerDatabaseRefused));

  // Every statement of the first batch uses IF NOT EXISTS, so it only fills in what a file lacks
  // and leaves a complete file unchanged.
  if (auto done = db.exec(kVersionOneBatch); !done) return done;
  // Example: a new file reads 0, so it gets the first batch, then the usage column, then version
  // 2. A file already at 2 skips the ALTER, which would fail on the existing column.
  if (*version != kAccountSchemaVersion) {
    if (auto done = db.exec(kVersionTwoUpgrade); !done) return done;
  }

  // The chat block is all-or-nothing. It runs only when local_agent_chats is absent, and a file
  // that has that table is taken to hold the rest of the block already.
  auto chats = exists(db, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name='local_agent_chats')");
  if (!chats) return fail(chats.error());
  if (!*chats) {
    if (auto done = db.exec(kChatBlock); !done) return done;
  }
  // Their foreign keys name tables of the chat block, which always exists by this point. IF NOT
  // EXISTS lets each batch run on every opening and add only what is missing.
  for (const char* batch : kChatTablesAfterBlock) {
    if (auto done = db.exec(batch); !done) return done;
  }
  // Placed after the chat block, because it indexes that block's local_agent_turns table.
  if (auto done = db.exec(kTurnStatusIndex); !done) return done;

  // SQLite's ALTER TABLE has no IF NOT EXISTS form for columns, so the column is looked up first
  // and added only when absent. Adding it a second time would fail the whole opening.
  auto settings = has_column(db, "local_agent_chats", "settings");
  if (!settings) return fail(settings.error());
  if (!*settings) {
    if (auto done = db.exec("ALTER TABLE local_agent_chats ADD COLUMN settings TEXT"); !done) return done;
  }
  // These batches come after the settings column and are run on every opening; IF NOT EXISTS
  // leaves tables that are already present untouched.
  for (const char* batch : kLaterTables) {
    if (auto done = db.exec(batch); !done) return done;
  }
  // This loop follows kLaterTables because local_agent_projects is created there. The column is
  // added to each table that lacks it, in array order, and the first failure ends the pass.
  for (const char* table : kVisualDesignTables) {
    auto present = has_column(db, table, "visual_design");
    if (!present) return fail(present.error());
    if (*present) continue;
    if (auto done = db.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN visual_design TEXT"); !done) {
      return done;
    }
  }
  // Nothing is committed here: the caller's COMMIT makes every step above visible at once.
  return {};
}

}  // namespace quarvel
