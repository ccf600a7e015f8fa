// Opening an account database: the connection's settings and the work an earlier process
// left running, which comes back interrupted with its texts.
#include "store/account_database.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/sql_file.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

// A chat table layout with two chats whose turns were left running, one after a model
// call; a running and a finished job; and legacy runs in every state.
constexpr const char* kLeftRunning = R"sql(
INSERT INTO workspaces VALUES('w1', '空间', 'personal', 1);
INSERT INTO agent_runs VALUES('queued', 'w1', 's', 't', 'queued', '排队', 0, 1, 1, NULL, NULL, '{}', NULL);
INSERT INTO agent_runs VALUES('running', 'w1', 's', 't', 'running', '生成', 10, 1, 1, NULL, NULL, '{}', NULL);
INSERT INTO agent_runs VALUES('cancelling', 'w1', 's', 't', 'cancelling', '停止中', 10, 1, 1, NULL, NULL, '{}', NULL);
INSERT INTO agent_runs VALUES('failed', 'w1', 's', 't', 'failed', '失败', 10, 1, 1, '错', NULL, '{}', NULL);
INSERT INTO local_agent_chats(id, workspace_id, title, auto_title, chat_kind, revision, created_at, updated_at)
  VALUES('c1', 'cloud', '调用过模型', 0, 'GENERAL', 5, 1, 100),
        ('c2', 'cloud', '还没调用', 0, 'GENERAL', 2, 1, 100),
        ('c3', 'cloud', '已结束', 0, 'GENERAL', 7, 1, 100);
INSERT INTO local_agent_turns(id, workspace_id, chat_id, user_text, attachments, assistant_text, status, created_at)
  VALUES('t0', 'cloud', 'c1', '早先', '[]', '答完', 'completed', 1),
        ('t1', 'cloud', 'c1', '问一', '[]', '一半', 'running', 2),
        ('t2', 'cloud', 'c2', '问二', '[]', '', 'running', 3),
        ('t3', 'cloud', 'c3', '问三', '[]', '完', 'completed', 4);
INSERT INTO local_agent_model_calls VALUES('cloud', 'c1', 't1', 0, 'req-1');
INSERT INTO local_agent_model_calls VALUES('cloud', 'c3', 't3', 0, 'req-3');
INSERT INTO local_agent_jobs VALUES('cloud', 'c1', 'j1', '子任务', 'running', 'p', '', 9);
INSERT INTO local_agent_jobs VALUES('cloud', 'c1', 'j2', '子任务', 'completed', 'p', '结果', 9);
)sql";

// Fixture giving each test its own database path inside a folder from test::make_temp_dir and a
// manual clock, so the timestamps an opening writes can be predicted from now_unix_ms(clock_).
class AccountDatabase : public ::testing::Test {
 protected:
  // Each call is a new opening through the program's entry point with the fixture's clock, so
  // whatever the opening does to the file happens again on every call.
  Result<SqliteDb> open() { return open_account_database(file_, clock_); }

  // Reads by file path rather than through a connection returned by open(), so assertions see the
  // file's contents as another reader would.
  std::vector<std::string> rows(const std::string& sql) { return test::sql_rows(file_, sql); }

  // Moves only when a test advances it, so the same reading gives the expected stamp in the
  // assertions.
  ManualClock clock_;
  std::filesystem::path file_ = test::make_temp_dir("database") / "workspace.sqlite";
};

TEST_F(AccountDatabase, TheConnectionKeepsItsSettings) {
  auto db = open();
  ASSERT_TRUE(db.has_value()) << db.error();
  auto value = [&](const char* pragma) {
    auto query = db->prepare(pragma);
    EXPECT_TRUE(query && query->step().value_or(false)) << pragma;
    return query->column_is_null(0) ? std::string("NULL")
                                    : query->column_text(0).value_or(std::to_string(query->column_int64(0).value_or(-1)));
  };
  EXPECT_EQ(value("PRAGMA journal_mode"), "wal");
  // SQLite reports synchronous as a number, and 2 is its FULL level.
  EXPECT_EQ(value("PRAGMA synchronous"), "2") << "FULL";
  EXPECT_EQ(value("PRAGMA foreign_keys"), "1");
  // busy_timeout is in milliseconds, so 3000 is a three-second wait on a locked database.
  EXPECT_EQ(value("PRAGMA busy_timeout"), "3000");
  // WAL mode is stored in the database file, so a separate connection opened by path also reports
  // wal, which the per-connection settings above would not show.
  EXPECT_EQ(rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"}) << "kept in the file";
}

TEST_F(AccountDatabase, WorkLeftRunningComesBackInterrupted) {
  // The first opening creates the tables that the fixture rows below are inserted into.
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(test::exec_sql(file_, kLeftRunning));
  // With the clock five minutes on, the second opening's stamp differs from every stamp in the
  // fixture (1, 10 and 100), so each updated value can be told apart.
  clock_.advance(std::chrono::minutes(5));
  const std::string now = std::to_string(now_unix_ms(clock_));

  auto db = open();
  ASSERT_TRUE(db.has_value()) << db.error();
  // Only the queued, running and cancelling runs become interrupted, with the pause stage and the
  // new time; the failed run keeps its stage, error and updated_at of 1.
  EXPECT_EQ(rows("SELECT id, status, stage, updated_at FROM agent_runs ORDER BY id"),
            (std::vector<std::string>{"cancelling|interrupted|应用关闭后暂停|" + now, "failed|failed|失败|1",
                                      "queued|interrupted|应用关闭后暂停|" + now,
                                      "running|interrupted|应用关闭后暂停|" + now}));
  // Both running turns become interrupted with finished_at set to now and assistant_text kept. t1,
  // which has a model-call row, gets the text about billing and no automatic retry, and t2,
  // without one, gets the text about kept content. Completed turns keep NULLs.
  EXPECT_EQ(rows("SELECT id, status, finished_at, error, assistant_text FROM local_agent_turns ORDER BY id"),
            (std::vector<std::string>{
                "t0|completed|NULL|NULL|答完",
                "t1|interrupted|" + now + "|上次回答已中断。模型请求的费用以账户账单为准，应用不会自动重试。|一半",
                "t2|interrupted|" + now + "|上次回答已中断，已保留收到的内容。|",
                "t3|completed|NULL|NULL|完",
            }));
  // Each chat whose turn was interrupted gets one more revision and updated_at now (c1 5 to 6, c2
  // 2 to 3); c3, whose turn had completed, keeps 7 and 100 even though it has a model call.
  EXPECT_EQ(rows("SELECT id, revision, updated_at FROM local_agent_chats ORDER BY id"),
            (std::vector<std::string>{"c1|6|" + now, "c2|3|" + now, "c3|7|100"}));
  // Only the running job j1 is interrupted, and its empty result is replaced with a text asking to
  // check usage; the completed j2 keeps its result.
  EXPECT_EQ(rows("SELECT id, status, result FROM local_agent_jobs ORDER BY id"),
            (std::vector<std::string>{"j1|interrupted|应用在任务完成前退出，请核对已有用量。", "j2|completed|结果"}));
}

// A trigger that aborts every turn update shows which steps of the opening commit together and
// which commit on their own.
TEST_F(AccountDatabase, AFailingTurnUpdateFailsTheOpeningAndKeepsOnlyTheJobs) {
  ASSERT_TRUE(open().has_value());
  // The trigger is added after the first opening, so it only hits the second opening's turn
  // recovery.
  ASSERT_TRUE(test::exec_sql(file_, std::string(kLeftRunning) +
                                        "CREATE TRIGGER turns_locked BEFORE UPDATE ON local_agent_turns BEGIN "
                                        "SELECT RAISE(ABORT, 'turns are locked'); END;"));
  auto failed = open();
  ASSERT_FALSE(failed.has_value());
  // The trigger's RAISE message comes back unchanged as the opening's error.
  EXPECT_EQ(failed.error(), "turns are locked");
  // Both turns are still running.
  EXPECT_EQ(rows("SELECT count(*) FROM local_agent_turns WHERE status='running'"), std::vector<std::string>{"2"});
  EXPECT_EQ(rows("SELECT revision FROM local_agent_chats ORDER BY id"), (std::vector<std::string>{"5", "2", "7"}))
      << "the chats' change rolled back with the turns'";
  EXPECT_EQ(rows("SELECT status FROM local_agent_jobs WHERE id='j1'"), std::vector<std::string>{"interrupted"})
      << "the jobs were updated before the transaction";
  EXPECT_EQ(rows("SELECT status FROM agent_runs WHERE id='running'"), std::vector<std::string>{"interrupted"})
      << "the schema's transaction had committed";
}

TEST_F(AccountDatabase, AFileThatIsNoDatabaseFailsWithSqlitesText) {
  std::filesystem::create_directories(file_.parent_path());
  { std::ofstream(file_) << std::string(4096, 'x'); }
  // 4096 bytes of 'x' carry no SQLite header, so the opening fails and SQLite's own message
  // becomes the error.
  auto failed = open();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "file is not a database");
}

}  // namespace
}  // namespace quarvel
