// A writer of the account database killed with SIGKILL at random moments, over and over:
// after every kill the file is sound (pages, full-text index, foreign keys), holds whole
// transactions only, and keeps every transaction the writer saw committed. The benchmark
// bench/store_crash runs the same for 1,000 kills.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <random>

#include "common/clock.hpp"
#include "store/account_database.hpp"
#include "store/sql_file.hpp"
#include "store_crash/crash_workload.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

constexpr int kKills = 100;
constexpr int kKillsPerFile = 10;  // then a fresh file, so kills also land in the schema's creation

// A kill loses no write the process made before it (the kernel keeps its page cache), so
// flushes play no part here: the files live in memory when the system offers a tmpfs, which
// keeps a hundred kills within a few seconds. The folder goes with the test.
class CrashFolder {
 public:
  CrashFolder() {
    std::string pattern = "/dev/shm/quarvel-crash-XXXXXX";
    path_ = std::filesystem::is_directory("/dev/shm") && mkdtemp(pattern.data()) != nullptr
                ? std::filesystem::path(pattern)
                : test::make_temp_dir("crash");
  }
  ~CrashFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(AccountDatabaseCrash, EveryKillLeavesASoundFileOfWholeTransactions) {
  const auto writer = test::tools_dir() / "quarvel-store-crash-writer";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  const CrashFolder folder;
  std::filesystem::path file;
  std::int64_t reported_in_total = 0;
  for (int run = 0; run < kKills; ++run) {
    if (run % kKillsPerFile == 0) file = folder.path() / ("workspace-" + std::to_string(run) + ".sqlite");
    const crash::KillPlan plan = crash::random_plan(random);
    SCOPED_TRACE("run " + std::to_string(run) + (plan.after_open ? ", after open" : ", while opening") +
                 ", commits " + std::to_string(plan.commits) + ", delay " + std::to_string(plan.delay.count()) + " us");

    auto outcome = crash::run_writer_until_killed(writer, file, plan);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_TRUE(outcome->killed) << outcome->failure;
    reported_in_total += outcome->reported_commit;

    auto found = crash::inspect(file);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->integrity, "ok");
    EXPECT_EQ(found->full_text, "ok");
    EXPECT_EQ(found->foreign_keys, "");
    EXPECT_EQ(found->differences, std::vector<std::string>{}) << "after " << found->committed << " transactions";
    EXPECT_GE(found->committed, outcome->reported_commit) << "a transaction reported committed was lost";
    if (testing::Test::HasFailure()) return;
  }
  EXPECT_GT(reported_in_total, 0) << "the writer committed transactions between the kills";
}

// The check above is only worth something if it sees a broken file: a transaction that lost
// one of its rows, and a row that no transaction wrote.
TEST(AccountDatabaseCrash, TheInspectionSeesAPartialTransaction) {
  const auto file = test::make_temp_dir("partial") / "workspace.sqlite";
  {
    auto db = open_account_database(file, system_clock_source());
    ASSERT_TRUE(db.has_value()) << db.error();
    for (std::int64_t k = 1; k <= 6; ++k) ASSERT_TRUE(crash::write_transaction(*db, k)) << k;
  }
  auto whole = crash::inspect(file);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->committed, 6);
  EXPECT_EQ(whole->differences, std::vector<std::string>{});

  const std::vector<std::pair<const char*, const char*>> breaks = {
      {"a turn lost", "DELETE FROM local_agent_turns WHERE chat_id='chat-4'"},
      {"a document update lost", "UPDATE documents SET revision=1 WHERE id='doc-3'"},
      {"a clean-up row lost", "DELETE FROM local_agent_file_cleanup"},
      {"a row of an uncommitted transaction", "INSERT INTO documents(id,workspace_id,kind,title,body,status,revision,"
                                              "updated_at) VALUES('doc-7','crash-local','note','文档 7','x','draft',1,7)"},
  };
  for (const auto& [name, sql] : breaks) {
    const auto copy = file.parent_path() / (std::string(name) + ".sqlite");
    std::filesystem::copy_file(file, copy);
    ASSERT_TRUE(test::exec_sql(copy, sql)) << name;
    auto broken = crash::inspect(copy);
    ASSERT_TRUE(broken.has_value()) << broken.error();
    EXPECT_NE(broken->differences, std::vector<std::string>{}) << name;
  }

  // Index entries gone while the document stays: only the full-text check can tell.
  const auto unindexed = file.parent_path() / "unindexed.sqlite";
  std::filesystem::copy_file(file, unindexed);
  ASSERT_TRUE(test::exec_sql(unindexed, "INSERT INTO documents_fts(documents_fts, rowid, title, body) "
                                        "SELECT 'delete', rowid, title, body FROM documents WHERE id='doc-2'"));
  auto broken = crash::inspect(unindexed);
  ASSERT_TRUE(broken.has_value()) << broken.error();
  EXPECT_NE(broken->full_text, "ok");
}

}  // namespace
}  // namespace quarvel
