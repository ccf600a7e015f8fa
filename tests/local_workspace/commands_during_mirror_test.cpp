// A Markdown mirror pass holds the account connection only for its queries: while a large
// pass is stopped in the middle of writing a file, the page's commands, the synchronous
// ones on the UI thread included, still answer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "auth/require_session.hpp"
#include "common/file_ops.hpp"
#include "main/shell_fixture.hpp"
#include "store/markdown_mirror.hpp"
#include "support/eventually.hpp"
#include "support/sql_file.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// Holds the naming of the hold_at-th new file until released.
class HeldRename final : public FileOps {
 public:
  explicit HeldRename(int hold_at) : hold_at_(hold_at) {}

  Status rename_no_replace(const std::string& from, const std::string& to) override {
    if (++files_ == hold_at_) {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return FileOps::rename_no_replace(from, to);
  }

  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return held_; });
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const int hold_at_;
  int files_ = 0;  // only the pass's thread counts
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;      // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

class CommandsDuringMirror : public test::ShellTest {
 protected:
  CommandsDuringMirror() : access_id_(test::sign_in(*account_.auth, "u1")) {
    store_ = *require_session(*account_.auth, access_id_);
  }

  Json answered(const std::string& command, Json args) {
    args["accessId"] = access_id_;
    auto answer = test::resolved_json(call(command, std::move(args)));
    EXPECT_TRUE(answer.has_value()) << command << " did not answer while the pass was held";
    return answer.value_or(Json());
  }

  std::string access_id_;
  std::shared_ptr<AccountStore> store_;
};

TEST_F(CommandsDuringMirror, CommandsAnswerWhileALargePassIsInTheMiddleOfAFile) {
  // The opening's own pass found nothing to do; once it has let go of the connection, the
  // only pass over these documents is the one below.
  ASSERT_TRUE(test::eventually([&] { return store_->connection.use_count() == 1; }));
  const auto database = store_->account_dir / "workspace.sqlite";
  const std::string workspace = test::sql_rows(database, "SELECT id FROM workspaces").at(0);
  constexpr int kDocuments = 1000;
  {
    auto db = store_->connection->lock();
    ASSERT_TRUE(db.has_value());
    std::string sql = "BEGIN;";
    for (int i = 0; i < kDocuments; ++i) {
      sql += "INSERT INTO documents(id,workspace_id,kind,title,body,status,revision,updated_at) VALUES('doc-" +
             std::to_string(i) + "','" + workspace + "','note','共同标题 " + std::to_string(i) + "','正文','draft',1," +
             std::to_string(i) + ");";
    }
    ASSERT_TRUE((*db)->exec(sql + "COMMIT;"));
  }

  HeldRename held(500);
  MirrorTally tally;
  std::thread pass([&] {
    tally = run_markdown_mirror(MirrorPass{test::make_temp_dir("files"), "key"}, *store_->connection, held);
  });
  struct ReleaseAtEnd {
    HeldRename& held;
    std::thread& pass;
    ~ReleaseAtEnd() {
      held.release();
      if (pass.joinable()) pass.join();
    }
  } release_at_end{held, pass};
  ASSERT_TRUE(held.wait_until_held());
  EXPECT_EQ(test::sql_rows(database, "SELECT count(*) FROM local_file_exports"), std::vector<std::string>{"256"})
      << "the pass is under way: its first batch is listed";

  Json created = answered("create_workspace", Json{{"name", "镜像期间"}, {"kind", "personal"}});
  EXPECT_EQ(created["name"], "镜像期间");
  EXPECT_EQ(answered("save_preferences",
                     Json{{"preferences", {{"workspaceId", workspace}, {"theme", "dark"}, {"route", "library"}}}}),
            nullptr);
  EXPECT_EQ(answered("bootstrap", Json::object())["workspaces"].size(), 2u);
  EXPECT_EQ(answered("search_documents", Json{{"workspaceId", workspace}, {"query", "共同标题 99"}}).size(), 11u);

  held.release();
  pass.join();
  EXPECT_EQ(tally.mirrored, kDocuments);
  EXPECT_EQ(tally.failed, 0);
}

}  // namespace
}  // namespace quarvel
