// A writer of the account database killed with SIGKILL at random moments, over and over:
// after every kill the file is sound (pages, full-text index, foreign keys), holds whole
// transactions only, and keeps every transaction the writer saw committed. The benchmark
// bench/store_crash runs the same for 1,000 kills.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <random>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "store/account_database.hpp"
#include "support/sql_file.hpp"
#include "store_crash/crash_workload.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

constexpr int kLanes = 4;          // writers killed side by side, each on files of its own
constexpr int kKillsPerLane = 25;  // 100 kills in all
constexpr int kKillsPerFile = 5;   // then a fresh file, so kills also land in the schema's creation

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

// One kill and what it left.
struct KillRecord {
  std::string label;
  Result<crash::KillOutcome> outcome = fail("not run");
  Result<crash::Inspection> found = fail("not inspected");
};

bool sound(const KillRecord& run) {
  return run.outcome && run.outcome->killed && run.found && run.found->integrity == "ok" &&
         run.found->full_text == "ok" && run.found->foreign_keys.empty() && run.found->differences.empty() &&
         run.found->committed >= run.outcome->reported_commit;
}

// Kills one writer after another on the lane's files; stops at the first unsound outcome.
std::vector<KillRecord> run_lane(const std::filesystem::path& folder, int lane, unsigned seed) {
  const auto writer = test::tools_dir() / "quarvel-store-crash-writer";
  std::mt19937 random(seed + static_cast<unsigned>(lane));
  std::vector<KillRecord> runs;
  std::filesystem::path file;
  for (int i = 0; i < kKillsPerLane; ++i) {
    if (i % kKillsPerFile == 0) file = folder / ("lane" + std::to_string(lane) + "-" + std::to_string(i) + ".sqlite");
    const crash::KillPlan plan = crash::random_plan(random);
    KillRecord& run = runs.emplace_back();
    run.label = "lane " + std::to_string(lane) + " run " + std::to_string(i) +
                (plan.after_open ? ", after open and " + std::to_string(plan.commits) + " commits" : ", while opening") +
                ", delay " + std::to_string(plan.delay.count()) + " us";
    run.outcome = crash::run_writer_until_killed(writer, file, plan);
    if (run.outcome && run.outcome->killed) run.found = crash::inspect(file);
    if (!sound(run)) break;
  }
  return runs;
}

TEST(AccountDatabaseCrash, EveryKillLeavesASoundFileOfWholeTransactions) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const CrashFolder folder;
  std::vector<std::vector<KillRecord>> lanes(kLanes);
  {
    std::vector<std::jthread> threads;
    for (int lane = 0; lane < kLanes; ++lane) {
      threads.emplace_back([&, lane] { lanes[lane] = run_lane(folder.path(), lane, seed); });
    }
  }

  int kills = 0;
  std::int64_t reported = 0;
  for (const auto& lane : lanes) {
    for (const KillRecord& run : lane) {
      SCOPED_TRACE(run.label);
      ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error();
      ASSERT_TRUE(run.outcome->killed) << run.outcome->failure;
      ASSERT_TRUE(run.found.has_value()) << run.found.error();
      EXPECT_EQ(run.found->integrity, "ok");
      EXPECT_EQ(run.found->full_text, "ok");
      EXPECT_EQ(run.found->foreign_keys, "");
      EXPECT_EQ(run.found->differences, std::vector<std::string>{})
          << "after " << run.found->committed << " transactions";
      EXPECT_GE(run.found->committed, run.outcome->reported_commit) << "a transaction reported committed was lost";
      ++kills;
      reported += run.outcome->reported_commit;
    }
  }
  EXPECT_EQ(kills, kLanes * kKillsPerLane);
  EXPECT_GT(reported, 0) << "the writers committed transactions between the kills";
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
