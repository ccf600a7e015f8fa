// The account database's schema: a fresh file, the files earlier builds left behind, a file
// from a newer build, and what the schema itself enforces (cascades, one running turn per
// chat, the full-text index). Fixtures are written with plain SQL on a connection of their own.
#include "store/account_schema.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "store/account_database.hpp"
#include "support/sql_file.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

// The first released layout (user_version 1): documents and legacy runs only.
constexpr const char* kVersionOneLayout = R"sql(
CREATE TABLE workspaces(id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE local_file_exports(kind TEXT NOT NULL, id TEXT NOT NULL, revision INTEGER NOT NULL,
  PRIMARY KEY(kind, id, revision));
CREATE TABLE preferences(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE documents(id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  kind TEXT NOT NULL, title TEXT NOT NULL, body TEXT NOT NULL, status TEXT NOT NULL, revision INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, source_run_id TEXT UNIQUE);
CREATE INDEX documents_workspace ON documents(workspace_id, updated_at DESC);
CREATE VIRTUAL TABLE documents_fts USING fts5(title, body, content='documents', content_rowid='rowid',
  tokenize='trigram');
CREATE TRIGGER documents_ai AFTER INSERT ON documents BEGIN
  INSERT INTO documents_fts(rowid, title, body) VALUES(new.rowid, new.title, new.body);
END;
CREATE TRIGGER documents_au AFTER UPDATE ON documents BEGIN
  INSERT INTO documents_fts(documents_fts, rowid, title, body) VALUES('delete', old.rowid, old.title, old.body);
  INSERT INTO documents_fts(rowid, title, body) VALUES(new.rowid, new.title, new.body);
END;
CREATE TABLE agent_runs(id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  source_id TEXT NOT NULL, title TEXT NOT NULL, status TEXT NOT NULL, stage TEXT NOT NULL,
  progress INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, error TEXT, result TEXT,
  input TEXT NOT NULL);
CREATE INDEX runs_workspace ON agent_runs(workspace_id, created_at DESC);
INSERT INTO workspaces VALUES('w1', '旧空间', 'teaching', 5);
INSERT INTO documents VALUES('d1', 'w1', 'note', '几何笔记', '三角形的内角和', 'draft', 3, 7, NULL);
INSERT INTO documents VALUES('d2', 'w1', 'lesson', 'Algebra', 'linear equations', 'done', 1, 8, 'r2');
INSERT INTO agent_runs VALUES('r1', 'w1', 's', '进行中', 'running', '生成中', 40, 1, 2, NULL, NULL, '{"text":"问"}');
INSERT INTO agent_runs VALUES('r2', 'w1', 's', '完成', 'completed', '完成', 100, 1, 3, NULL, '答', '{"text":"问"}');
INSERT INTO preferences VALUES('workspace', '{"theme":"dark"}');
INSERT INTO local_file_exports VALUES('draft', 'd1', 3);
PRAGMA user_version=1;
)sql";

// The version-2 step and the first chat tables, as the first build with chats left them.
constexpr const char* kFirstChatLayout = R"sql(
ALTER TABLE agent_runs ADD COLUMN usage TEXT;
PRAGMA user_version=2;
CREATE TABLE local_agent_chats(id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, title TEXT NOT NULL,
  auto_title INTEGER NOT NULL, chat_kind TEXT NOT NULL, context_ref_id TEXT, revision INTEGER NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, UNIQUE(workspace_id, id));
CREATE INDEX local_agent_chat_list ON local_agent_chats(workspace_id, updated_at DESC);
CREATE TABLE local_agent_turns(id TEXT NOT NULL, workspace_id TEXT NOT NULL, chat_id TEXT NOT NULL,
  user_text TEXT NOT NULL, attachments TEXT NOT NULL, assistant_text TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK(status IN ('running','completed','failed','cancelled','interrupted','unknown')),
  error TEXT, created_at INTEGER NOT NULL, finished_at INTEGER, PRIMARY KEY(workspace_id, chat_id, id),
  FOREIGN KEY(workspace_id, chat_id) REFERENCES local_agent_chats(workspace_id, id) ON DELETE CASCADE);
CREATE UNIQUE INDEX local_agent_one_active ON local_agent_turns(workspace_id, chat_id) WHERE status='running';
CREATE INDEX local_agent_chat_history ON local_agent_turns(workspace_id, chat_id);
CREATE TABLE local_agent_model_calls(workspace_id TEXT NOT NULL, chat_id TEXT NOT NULL, turn_id TEXT NOT NULL,
  call_index INTEGER NOT NULL, request_id TEXT UNIQUE NOT NULL,
  PRIMARY KEY(workspace_id, chat_id, turn_id, call_index),
  FOREIGN KEY(workspace_id, chat_id, turn_id) REFERENCES local_agent_turns(workspace_id, chat_id, id)
  ON DELETE CASCADE);
CREATE TABLE local_agent_tool_events(workspace_id TEXT NOT NULL, chat_id TEXT NOT NULL, turn_id TEXT NOT NULL,
  event TEXT NOT NULL, FOREIGN KEY(workspace_id, chat_id, turn_id)
  REFERENCES local_agent_turns(workspace_id, chat_id, id) ON DELETE CASCADE);
CREATE INDEX local_agent_tool_history ON local_agent_tool_events(workspace_id, chat_id, turn_id);
CREATE TABLE local_agent_file_cleanup(workspace_id TEXT NOT NULL, chat_id TEXT NOT NULL,
  PRIMARY KEY(workspace_id, chat_id));
INSERT INTO local_agent_chats VALUES('c1', 'cloud-1', '旧对话', 0, 'GENERAL', NULL, 4, 10, 20);
INSERT INTO local_agent_turns VALUES('t1', 'cloud-1', 'c1', '你好', '[]', '你好！', 'completed', NULL, 11, 12);
INSERT INTO local_agent_model_calls VALUES('cloud-1', 'c1', 't1', 0, 'req-1');
INSERT INTO local_agent_tool_events VALUES('cloud-1', 'c1', 't1', '{"status":"completed"}');
INSERT INTO local_agent_file_cleanup VALUES('cloud-1', 'c9');
)sql";

// Everything up to the project tables, but without the visual_design columns.
constexpr const char* kBeforeVisualDesign = R"sql(
ALTER TABLE local_agent_chats ADD COLUMN settings TEXT;
UPDATE local_agent_chats SET settings='{"model":"m","thinkingMode":"low","webSearchEnabled":true}';
CREATE TABLE local_agent_projects(workspace_id TEXT NOT NULL, id TEXT NOT NULL, label TEXT NOT NULL,
  path TEXT NOT NULL, identity TEXT NOT NULL, PRIMARY KEY(workspace_id, id), UNIQUE(workspace_id, identity));
INSERT INTO local_agent_projects VALUES('cloud-1', 'p1', '课题', '/srv/p1', 'id-1');
)sql";

// The sorted type|name list that every opening must leave. It includes the four shadow tables fts5
// keeps for documents_fts (config, data, docsize, idx), with no content table because the index
// reads from documents. It leaves out SQLite's automatic indexes, as kSchemaNames does.
const std::vector<std::string> kFreshSchema = {
    "index|documents_workspace",
    "index|local_agent_chat_history",
    "index|local_agent_chat_list",
    "index|local_agent_jobs_by_status",
    "index|local_agent_one_active",
    "index|local_agent_schedule_due",
    "index|local_agent_tool_history",
    "index|local_agent_turn_status",
    "index|runs_workspace",
    "table|agent_runs",
    "table|documents",
    "table|documents_fts",
    "table|documents_fts_config",
    "table|documents_fts_data",
    "table|documents_fts_docsize",
    "table|documents_fts_idx",
    "table|local_agent_chat_projects",
    "table|local_agent_chats",
    "table|local_agent_context_summary",
    "table|local_agent_file_cleanup",
    "table|local_agent_folders",
    "table|local_agent_jobs",
    "table|local_agent_model_calls",
    "table|local_agent_projects",
    "table|local_agent_schedules",
    "table|local_agent_steering",
    "table|local_agent_tool_events",
    "table|local_agent_turns",
    "table|local_agent_work",
    "table|local_file_exports",
    "table|local_mcp_servers",
    "table|local_personal_skills",
    "table|local_terminal_grants",
    "table|preferences",
    "table|workspaces",
    "trigger|documents_ai",
    "trigger|documents_au",
};

// Rows come out as type|name ordered by type then name, which gives kFreshSchema's order of
// indexes, then tables, then triggers.
const char* kSchemaNames =
    "SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_autoindex_%' ORDER BY type, name";
// Every column of every table with its declared type, NOT NULL, default and key position.
const char* kColumns =
    "SELECT m.name, p.cid, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk FROM sqlite_schema m, "
    "pragma_table_info(m.name) p WHERE m.type='table' ORDER BY m.name, p.cid";
// Each foreign key, one row per column pair in order, with its target and ON DELETE action, so a
// migrated file can be compared with a fresh one key by key.
const char* kForeignKeys =
    "SELECT m.name, f.id, f.seq, f.\"table\", f.\"from\", f.\"to\", f.on_delete FROM sqlite_schema m, "
    "pragma_foreign_key_list(m.name) f WHERE m.type='table' ORDER BY m.name, f.id, f.seq";
// The fts5 integrity-check command makes the statement fail when the index disagrees with the
// documents table; the rank value 1 has it check against that external content as well.
const char* kFullTextCheck = "INSERT INTO documents_fts(documents_fts, rank) VALUES('integrity-check', 1)";

// Each test gets one temporary folder in which every case names its own file, plus a manual clock
// for the stamps an opening writes.
class AccountSchema : public ::testing::Test {
 protected:
  // Only builds the path; nothing is created until a layout or an opening writes there.
  std::filesystem::path fresh_file(const std::string& name) { return folder_ / name; }

  Result<SqliteDb> open(const std::filesystem::path& file) { return open_account_database(file, clock_); }

  // After any opening: keys, the full-text index and the pages are sound.
  static void expect_sound(const std::filesystem::path& file, const std::string& name) {
    // foreign_key_check returns one row per violating row, so an empty result means every
    // reference holds, including the rows a migration carried over.
    EXPECT_TRUE(test::sql_rows(file, "PRAGMA foreign_key_check").empty()) << name;
    // exec_sql succeeds only if the fts5 check raises no error.
    EXPECT_TRUE(test::exec_sql(file, kFullTextCheck)) << name;
    // integrity_check returns the single row ok only when pages, tables and indexes are
    // consistent.
    EXPECT_EQ(test::sql_rows(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << name;
  }

  ManualClock clock_;
  std::filesystem::path folder_ = test::make_temp_dir("schema");
};

// user_version is 2 even though the fresh file holds tables added after the version-2 step of
// kFirstChatLayout, so the version alone does not tell which tables a file has.
TEST_F(AccountSchema, AFreshFileGetsEveryTableAtVersionTwoWithOneWorkspace) {
  const auto file = fresh_file("fresh.sqlite");
  auto db = open(file);
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_EQ(test::sql_rows(file, kSchemaNames), kFreshSchema);
  EXPECT_EQ(test::sql_rows(file, "PRAGMA user_version"), std::vector<std::string>{"2"});
  // One default workspace is created, stamped with the clock's time; its id is checked only by its
  // length of 36 characters.
  EXPECT_EQ(test::sql_rows(file, "SELECT name, kind, created_at, length(id) FROM workspaces"),
            std::vector<std::string>{"我的学习空间|personal|" + std::to_string(now_unix_ms(clock_)) + "|36"});
  // cid counts from 0. agent_runs had twelve columns in version 1 (id through input), so cid 11 is
  // input and cid 12 is usage, which was added after it.
  EXPECT_EQ(test::sql_rows(file, "SELECT name FROM pragma_table_info('agent_runs') WHERE cid >= 11"),
            (std::vector<std::string>{"input", "usage"}));
  // The first chat layout had nine columns (id through updated_at, cid 0 to 8), so settings and
  // visual_design follow at cid 9 and 10.
  EXPECT_EQ(test::sql_rows(file, "SELECT name FROM pragma_table_info('local_agent_chats') WHERE cid >= 9"),
            (std::vector<std::string>{"settings", "visual_design"}));
  // local_agent_projects had five columns, so visual_design is cid 5.
  EXPECT_EQ(test::sql_rows(file, "SELECT name FROM pragma_table_info('local_agent_projects') WHERE cid >= 5"),
            (std::vector<std::string>{"visual_design"}));
  expect_sound(file, "fresh");
}

// The reference columns and keys are read from a fresh file, so each older layout is checked
// against what the program creates now rather than against a list kept by hand.
TEST_F(AccountSchema, EveryEarlierLayoutEndsLikeAFreshFileAndKeepsItsRows) {
  const auto fresh = fresh_file("reference.sqlite");
  ASSERT_TRUE(open(fresh).has_value());
  const auto columns = test::sql_rows(fresh, kColumns);
  const auto keys = test::sql_rows(fresh, kForeignKeys);
  // An empty reference would let the column comparison pass for any migrated file.
  ASSERT_FALSE(columns.empty());

  struct Case {
    const char* name;
    std::vector<const char*> layout;
  };
  // Each case adds one more layer, applied in order, as successive builds would have left the
  // file.
  const std::vector<Case> cases = {
      {"version 1", {kVersionOneLayout}},
      {"first chat tables", {kVersionOneLayout, kFirstChatLayout}},
      {"before visual design", {kVersionOneLayout, kFirstChatLayout, kBeforeVisualDesign}},
  };
  for (const auto& c : cases) {
    const auto file = fresh_file(std::string(c.name) + ".sqlite");
    // The layout is written by exec_sql before the program has opened the file, so the opening
    // finds exactly what that build left.
    for (const char* sql : c.layout) ASSERT_TRUE(test::exec_sql(file, sql)) << c.name;
    auto db = open(file);
    ASSERT_TRUE(db.has_value()) << c.name << ": " << db.error();
    // After the opening, the object list, every column's type, NOT NULL, default and key position,
    // and every foreign key equal the fresh file's.
    EXPECT_EQ(test::sql_rows(file, kSchemaNames), kFreshSchema) << c.name;
    EXPECT_EQ(test::sql_rows(file, kColumns), columns) << c.name;
    EXPECT_EQ(test::sql_rows(file, kForeignKeys), keys) << c.name;
    EXPECT_EQ(test::sql_rows(file, "PRAGMA user_version"), std::vector<std::string>{"2"}) << c.name;

    EXPECT_EQ(test::sql_rows(file, "SELECT * FROM workspaces"), std::vector<std::string>{"w1|旧空间|teaching|5"})
        << c.name << ": no default workspace beside an existing one";
    EXPECT_EQ(test::sql_rows(file, "SELECT * FROM documents ORDER BY id"),
              (std::vector<std::string>{"d1|w1|note|几何笔记|三角形的内角和|draft|3|7|NULL",
                                        "d2|w1|lesson|Algebra|linear equations|done|1|8|r2"}))
        << c.name;
    // The three-character phrase is long enough for the trigram tokenizer, and finding d1 shows
    // that rows indexed by the old triggers stay searchable after migration.
    EXPECT_EQ(test::sql_rows(file, "SELECT d.id FROM documents_fts f JOIN documents d ON d.rowid=f.rowid "
                                   "WHERE documents_fts MATCH '内角和'"),
              std::vector<std::string>{"d1"})
        << c.name;
    // r1, still running under the old layout, is interrupted with the opening's stamp, while r2
    // keeps its updated_at of 3. usage, added by the version-2 step, is NULL for both.
    EXPECT_EQ(test::sql_rows(file, "SELECT id, status, stage, updated_at, usage FROM agent_runs ORDER BY id"),
              (std::vector<std::string>{"r1|interrupted|应用关闭后暂停|" + std::to_string(now_unix_ms(clock_)) + "|NULL",
                                        "r2|completed|完成|3|NULL"}))
        << c.name;
    EXPECT_EQ(test::sql_rows(file, "SELECT * FROM preferences"), std::vector<std::string>{"workspace|{\"theme\":\"dark\"}"})
        << c.name;
    EXPECT_EQ(test::sql_rows(file, "SELECT * FROM local_file_exports"), std::vector<std::string>{"draft|d1|3"}) << c.name;
    // Cases that include the chat layer also check that its rows survived the migration.
    if (c.layout.size() >= 2) {
      // Only the third layer fills settings; in the second case the opening adds the column and
      // leaves it NULL.
      const std::string settings = c.layout.size() == 3 ? R"({"model":"m","thinkingMode":"low","webSearchEnabled":true})"
                                                         : "NULL";
      // visual_design is added by the opening in both cases, so it is NULL, and revision 4 shows
      // the completed chat was not touched.
      EXPECT_EQ(test::sql_rows(file, "SELECT id, revision, settings, visual_design FROM local_agent_chats"),
                std::vector<std::string>{"c1|4|" + settings + "|NULL"})
          << c.name;
      EXPECT_EQ(test::sql_rows(file, "SELECT count(*) FROM local_agent_model_calls"), std::vector<std::string>{"1"});
      // The cleanup row for c9 survives with no chat row to point at.
      EXPECT_EQ(test::sql_rows(file, "SELECT * FROM local_agent_file_cleanup"), std::vector<std::string>{"cloud-1|c9"});
    }
    if (c.layout.size() == 3) {
      // The old project row keeps its values and gains NULL for visual_design.
      EXPECT_EQ(test::sql_rows(file, "SELECT * FROM local_agent_projects"),
                std::vector<std::string>{"cloud-1|p1|课题|/srv/p1|id-1|NULL"});
    }
    expect_sound(file, c.name);
  }
}

// An hour on the clock between openings means any stamp, revision bump or re-migration on the
// second opening would show up as a difference in the dump.
TEST_F(AccountSchema, OpeningAgainChangesNothing) {
  const std::vector<std::pair<const char*, std::vector<const char*>>> cases = {
      {"fresh", {}},
      {"version 1", {kVersionOneLayout}},
      {"before visual design", {kVersionOneLayout, kFirstChatLayout, kBeforeVisualDesign}},
  };
  for (const auto& [name, layout] : cases) {
    const auto file = fresh_file(std::string("twice ") + name + ".sqlite");
    for (const char* sql : layout) ASSERT_TRUE(test::exec_sql(file, sql)) << name;
    ASSERT_TRUE(open(file).has_value()) << name;
    const std::string first = test::dump_database(file);
    clock_.advance(std::chrono::hours(1));
    auto again = open(file);
    ASSERT_TRUE(again.has_value()) << name << ": " << again.error();
    EXPECT_EQ(test::dump_database(file), first) << name;
  }
}

// Files whose user_version is above 2 must be refused before anything is written.
TEST_F(AccountSchema, AFileFromANewerBuildIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* name;
    const char* journal;
    int version;
  };
  // The refusal is checked with the file in WAL mode, in rollback-journal mode, and at a version
  // far ahead.
  for (const Case& c : {Case{"version 3, WAL", "WAL", 3}, Case{"version 3, rollback journal", "DELETE", 3},
                        Case{"version 40", "WAL", 40}}) {
    const auto file = fresh_file(std::string(c.name) + ".sqlite");
    ASSERT_TRUE(test::exec_sql(file, std::string("PRAGMA journal_mode=") + c.journal + ";" + kVersionOneLayout +
                                         "PRAGMA user_version=" + std::to_string(c.version) + ";"));
    // The raw bytes of the main file are compared, so even a switch of a rollback-journal file to
    // WAL by the opening would break the test.
    const std::string before = test::file_bytes(file);
    auto refused = open(file);
    ASSERT_FALSE(refused.has_value()) << c.name;
    // A fixed text that asks the user to upgrade the app.
    EXPECT_EQ(refused.error(), "本地数据来自更新版本的Quarvel，请升级应用后再打开") << c.name;
    EXPECT_EQ(test::file_bytes(file), before) << c.name << ": not one byte written";
  }
}

// A version-2 file that has local_agent_turns but no local_agent_chats: the opening creates
// local_agent_turns anyway, and SQLite's already-exists error comes back unchanged.
TEST_F(AccountSchema, APartialChatBlockIsRefusedWithSqlitesOwnError) {
  const auto file = fresh_file("partial.sqlite");
  ASSERT_TRUE(test::exec_sql(file, std::string(kVersionOneLayout) +
                                       "PRAGMA user_version=2; ALTER TABLE agent_runs ADD COLUMN usage TEXT;"
                                       "CREATE TABLE local_agent_turns(id TEXT);"));
  // Compared by dump, so the check covers every object and row, including the agent_runs recovery
  // that the opening would otherwise have kept.
  const std::string before = test::dump_database(file);
  auto refused = open(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "table local_agent_turns already exists");
  EXPECT_EQ(test::dump_database(file), before) << "the whole opening rolled back";
}

// SetUp gives each rule test a freshly opened, fully migrated file before any rows are written.
class SchemaRules : public AccountSchema {
 protected:
  void SetUp() override {
    auto db = open(file_);
    ASSERT_TRUE(db.has_value()) << db.error();
  }

  // Runs on a connection with foreign keys on, as the program's own.
  Status sql(const std::string& text) {
    // Each call opens its own connection by path and holds none between calls, so every statement
    // runs apart from the opening made in SetUp.
    auto db = SqliteDb::open(file_);
    if (!db) return fail(db.error());
    if (auto keys = db->exec("PRAGMA foreign_keys=ON"); !keys) return keys;
    // exec takes the whole text, so several statements can be passed as one string.
    return db->exec(text);
  }

  std::filesystem::path file_ = fresh_file("rules.sqlite");
};

// One chat with a row in every table that hangs on it.
std::string chat_with_everything(const std::string& chat) {
  // The quoted workspace and chat pair that begins each child row, e.g. 'cloud-1', 'c1'.
  const std::string key = "'cloud-1', '" + chat + "'";
  // Fills one row in every table hung on a chat. The turn id 't' ties the model call, tool event
  // and steering rows to that turn, and the request id includes the chat name ('req-c1', 'req-c2')
  // because request_id is unique across the table.
  return "INSERT INTO local_agent_chats(id, workspace_id, title, auto_title, chat_kind, revision, created_at, "
         "updated_at) VALUES('" + chat + "', 'cloud-1', '对话', 1, 'GENERAL', 1, 1, 1);"
         "INSERT INTO local_agent_turns(id, workspace_id, chat_id, user_text, attachments, status, created_at) "
         "VALUES('t', 'cloud-1', '" + chat + "', '问', '[]', 'completed', 1);"
         "INSERT INTO local_agent_model_calls VALUES(" + key + ", 't', 0, 'req-" + chat + "');"
         "INSERT INTO local_agent_tool_events VALUES(" + key + ", 't', '{}');"
         "INSERT INTO local_agent_steering VALUES(" + key + ", 't', 's1', '慢一点');"
         "INSERT INTO local_agent_context_summary(workspace_id, chat_id, summary) VALUES(" + key + ", '摘要');"
         "INSERT INTO local_agent_schedules VALUES(" + key + ", 'sc', '复习', 5, 60000, 'active', 1);"
         "INSERT INTO local_agent_work VALUES(" + key + ", '{}');"
         "INSERT INTO local_agent_jobs VALUES(" + key + ", 'j', '子任务', 'completed', 'p', 'r', 1);"
         "INSERT INTO local_agent_folders VALUES(" + key + ", '/srv', '文件夹', 'id', 'g');"
         "INSERT INTO local_agent_chat_projects VALUES(" + key + ", 'p1');"
         "INSERT INTO local_agent_file_cleanup VALUES(" + key + ");";
}

TEST_F(SchemaRules, DeletingAChatRemovesWhatHangsOnItAndKeepsItsCleanupRow) {
  // The project's sixth value is its NULL visual_design.
  ASSERT_TRUE(sql("INSERT INTO local_agent_projects VALUES('cloud-1', 'p1', '课题', '/srv', 'id', NULL);"));
  ASSERT_TRUE(sql(chat_with_everything("c1")));
  ASSERT_TRUE(sql(chat_with_everything("c2")));
  // c2 stays as a control, showing that the cascade reaches only the deleted chat's rows.
  ASSERT_TRUE(sql("DELETE FROM local_agent_chats WHERE id='c1'"));

  const char* tables[] = {"local_agent_turns",       "local_agent_model_calls", "local_agent_tool_events",
                          "local_agent_steering",    "local_agent_context_summary", "local_agent_schedules",
                          "local_agent_work",        "local_agent_jobs",        "local_agent_folders",
                          "local_agent_chat_projects"};
  // Each child table keeps only c2's row.
  for (const char* table : tables) {
    EXPECT_EQ(test::sql_rows(file_, std::string("SELECT chat_id FROM ") + table), std::vector<std::string>{"c2"})
        << table;
  }
  // The cleanup table keeps c1's row after the chat is gone.
  EXPECT_EQ(test::sql_rows(file_, "SELECT chat_id FROM local_agent_file_cleanup ORDER BY chat_id"),
            (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(test::sql_rows(file_, "SELECT id FROM local_agent_projects"), std::vector<std::string>{"p1"})
      << "a project outlives the chats bound to it";
  expect_sound(file_, "after the delete");
}

// The limit comes from the partial unique index local_agent_one_active, which covers only rows
// with status running.
TEST_F(SchemaRules, AChatHasAtMostOneRunningTurn) {
  ASSERT_TRUE(sql("INSERT INTO local_agent_chats(id, workspace_id, title, auto_title, chat_kind, revision, "
                  "created_at, updated_at) VALUES('c1', 'cloud-1', '对话', 1, 'GENERAL', 1, 1, 1);"
                  "INSERT INTO local_agent_turns(id, workspace_id, chat_id, user_text, attachments, status, "
                  "created_at) VALUES('t1', 'cloud-1', 'c1', '问', '[]', 'running', 1)"));
  const std::string second = "INSERT INTO local_agent_turns(id, workspace_id, chat_id, user_text, attachments, "
                             "status, created_at) VALUES('t2', 'cloud-1', 'c1', '再问', '[]', '";
  // A second running turn in c1 breaks that index, and the error names its two columns.
  auto refused = sql(second + "running', 2)");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "UNIQUE constraint failed: local_agent_turns.workspace_id, local_agent_turns.chat_id");
  // paused is not in the status CHECK list, so the insert is refused whatever the index allows.
  auto unknown_status = sql(second + "paused', 2)");
  ASSERT_FALSE(unknown_status.has_value());
  EXPECT_TRUE(unknown_status.error().starts_with("CHECK constraint failed")) << unknown_status.error();
  // t2 goes in as completed beside the still-running t1.
  EXPECT_TRUE(sql(second + "completed', 2)")) << "finished turns are not limited";
  // Chat missing has no chat row, so the composite foreign key to local_agent_chats refuses the
  // turn; SQLite's message names neither table nor column.
  auto orphan = sql("INSERT INTO local_agent_turns(id, workspace_id, chat_id, user_text, attachments, status, "
                    "created_at) VALUES('t3', 'cloud-1', 'missing', '问', '[]', 'completed', 1)");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
}

// documents_fts is an external-content trigram index that the documents_ai and documents_au
// triggers keep in step with documents.
TEST_F(SchemaRules, TheFullTextIndexFollowsTitleAndBodyChanges) {
  // Double quotes make the MATCH argument one fts5 phrase; ids come back sorted.
  auto matches = [&](const std::string& phrase) {
    return test::sql_rows(file_, "SELECT d.id FROM documents_fts f JOIN documents d ON d.rowid=f.rowid WHERE "
                                 "documents_fts MATCH '\"" + phrase + "\"' ORDER BY d.id");
  };
  // d2 mentions the old title only in its body, so it must keep matching after d1's title changes.
  ASSERT_TRUE(sql("INSERT INTO workspaces VALUES('w', '空间', 'personal', 1);"
                  "INSERT INTO documents VALUES('d1', 'w', 'note', '旧的标题', '第一篇正文', 'draft', 1, 1, NULL);"
                  "INSERT INTO documents VALUES('d2', 'w', 'note', 'other', '另一篇提到旧的标题', 'draft', 1, 1, NULL);"));
  EXPECT_EQ(matches("旧的标题"), (std::vector<std::string>{"d1", "d2"}));
  // documents_au removes the old title and body from the index and inserts the new ones.
  ASSERT_TRUE(sql("UPDATE documents SET title='新的标题', revision=2 WHERE id='d1'"));
  // Only d2 still matches the old title, through its body.
  EXPECT_EQ(matches("旧的标题"), std::vector<std::string>{"d2"});
  EXPECT_EQ(matches("新的标题"), std::vector<std::string>{"d1"});
  EXPECT_EQ(matches("第一篇正文"), std::vector<std::string>{"d1"}) << "the body stays findable";
  // The fts5 check fails if the delete in documents_au did not remove exactly the values that had
  // been indexed.
  expect_sound(file_, "after the update");
}

}  // namespace
}  // namespace quarvel
