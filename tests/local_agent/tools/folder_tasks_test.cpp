// A folder tool call as the executor and a sub-agent run it, in process against the account
// service stand-in: the workspace gate, the scope's lock and the run's stop come before any
// file is touched, and the executor runs the call on the blocking pool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "auth/require_session.hpp"
#include "local_agent/gateway_fixture.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent/tools/folder_tool_tasks.hpp"
#include "local_agent/tools/tool_executor.hpp"
#include "local_agent_store/projects.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Fixture with a canonical temp folder holding one file, registered as a project of workspace
// "ws-1" in the account database, and a shared scope that holds just that project.
class FolderTasks : public test::GatewayTest {
 protected:
  FolderTasks() {
    fs::create_directories(folder_);
    // a.md starts with the text that the edit test below replaces.
    std::ofstream(folder_ / "a.md") << "旧";
    // Opens the account store for the fixture's access id; any failure throws, so no test runs on
    // a half-built project.
    auto store = require_session(auth(), access_id_);
    if (!store) throw std::runtime_error(store.error());
    // The project identity is the folder's device and inode numbers joined by a colon, e.g.
    // "2049:131074".
    struct stat info {};
    ::stat(folder_.c_str(), &info);
    ProjectRow row{std::nullopt, folder_.string(), std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino),
                   "笔记"};
    // The connection lock yields a result rather than throwing, so its failure is turned into an
    // exception here.
    auto db = (*store)->connection->lock();
    if (!db) throw std::runtime_error(db.error());
    // The new row id is kept both on the row in the scope and in project_id_, so results can be
    // checked against their projectId.
    auto id = add_project_row(**db, "ws-1", row.label, row.path, row.identity);
    if (!id) throw std::runtime_error(id.error());
    row.id = *id;
    project_id_ = *id;
    ChatProjectScope scope;
    scope.projects = {row};
    // One folder slot beside the one project row.
    scope.folders.resize(1);
    // Held by shared_ptr because the executor test passes the same scope as project_scope.
    scope_ = std::make_shared<ProjectScope>(std::move(scope));
  }

  // An empty access falls back to the fixture's id. Only the main agent's call takes run_, so only
  // it sees cancel_.
  Result<Json> main_task(std::string_view name, const Json& arguments, std::string_view access = {}) {
    return main_agent_folder_task(auth(), access.empty() ? access_id_ : access, "ws-1", run_, name, arguments, *scope_);
  }
  // The sub-agent's call takes no run signal, so stopping cancel_ cannot refuse it.
  Result<Json> sub_task(std::string_view name, const Json& arguments) {
    return subagent_folder_task(auth(), access_id_, "ws-1", name, arguments, *scope_);
  }
  // Throws while the scope's lock is held and swallows the exception; the test below relies on the
  // scope then reporting a poisoned lock.
  void poison_scope() {
    try {
      auto held = scope_->lock();
      throw std::runtime_error("failed while holding the scope");
    } catch (const std::runtime_error&) {
    }
  }

  // Canonical so the stored path matches a resolved one; the folder's last component is also the
  // project label used in results.
  const fs::path folder_ = fs::canonical(test::make_temp_dir("folder-tasks")) / "笔记";
  std::shared_ptr<ProjectScope> scope_;
  std::string project_id_;
  std::stop_source cancel_;
  // A run whose deadline is kRunDeadline from construction; cancel_ is its only stop.
  RunSignal run_{cancel_.get_token(), std::chrono::steady_clock::now() + kRunDeadline};
};

// Unwraps a result or throws with its error text, so a failed call ends the test with that text.
Json must(Result<Json> result) {
  if (!result) throw std::runtime_error("unexpected failure: " + result.error());
  return *result;
}

std::string content_of(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FolderTasks, TheGateAndTheRunComeBeforeTheWork) {
  // The read result names its project by both id and label.
  const Json read = must(main_task("read", Json{{"path", "a.md"}}));
  EXPECT_EQ(read["projectId"], project_id_);
  EXPECT_EQ(read["project"], "笔记");
  // The read map belongs to the scope: a sub-agent's call with the same scope may edit.
  EXPECT_TRUE(sub_task("edit", Json{{"path", "a.md"}, {"old_string", "旧"}, {"new_string", "新"}}).has_value());
  // The sub-agent's edit was applied on disk.
  EXPECT_EQ(content_of(folder_ / "a.md"), "新");

  // An access id other than the fixture's fails the session gate before any write happens; b.md
  // stays absent, as checked at the end.
  EXPECT_EQ(test::error_of(
                main_task("write", Json{{"path", "b.md"}, {"content", "x"}}, "5b7c1d2e-3f4a-4b5c-8d6e-7f8091a2b3c4")),
            test::texts::kSignInRequired);
  // An unknown tool name is refused with its own text.
  EXPECT_EQ(test::error_of(main_task("grep_all", Json{{"pattern", "x"}})), "未知文件工具");
  // From here the main agent's run is stopped, so its calls are refused before the file is
  // touched.
  cancel_.request_stop();
  EXPECT_EQ(test::error_of(main_task("write", Json{{"path", "b.md"}, {"content", "x"}})), "已停止本轮对话");
  EXPECT_TRUE(sub_task("list_directory", Json::object()).has_value()) << "a sub-agent's call has no run of this turn";
  // Neither refused write created b.md.
  EXPECT_FALSE(fs::exists(folder_ / "b.md"));
}

TEST_F(FolderTasks, APoisonedScopeIsRefusedWithEachCallersText) {
  poison_scope();
  // The main agent gets its own user-facing text for a poisoned scope, while the sub-agent gets
  // the lock's raw error text.
  EXPECT_EQ(test::error_of(main_task("read", Json{{"path", "a.md"}})), "工作文件夹暂时不可用");
  EXPECT_EQ(test::error_of(sub_task("read", Json{{"path", "a.md"}})), "poisoned lock: another task failed inside");
}

TEST_F(FolderTasks, TheExecutorRunsTheCallOnTheBlockingPool) {
  std::set<std::string, std::less<>> visible;
  ToolReviewMemory memory;
  std::optional<Selection> picks;
  int checks = 0;
  const Json arguments = Json{{"pattern", "*.md"}};
  // Runs glob through the full executor with auth, access id and the shared scope set but no
  // store, which exercises the folder path alone.
  const Result<Json> found = execute_tool_call(ToolExecution{.name = "glob",
                                                             .arguments = arguments,
                                                             .operation_id = "6f1c1f4e-3b0a-4d52-9a3c-2f0e5b7d8c11",
                                                             .picks = picks,
                                                             .run = run_,
                                                             .tool_steps = 1,
                                                             .visible_file_ids = visible,
                                                             .memory = memory,
                                                             .review = {},
                                                             .recheck_session =
                                                                 [&checks] {
                                                                   // Counts session re-checks; the glob must ask
                                                                   // exactly once.
                                                                   ++checks;
                                                                   return Status{};
                                                                 },
                                                             .sandbox = {},
                                                             .workspace_id = "ws-1",
                                                             .project_scope = scope_,
                                                             .auth = shared_auth(),
                                                             .access_id = access_id_});
  ASSERT_TRUE(found.has_value()) << found.error();
  // Compact result with sorted keys: one match at the root path ".", only a.md because b.md was
  // never created, and not truncated.
  EXPECT_EQ(found->dump(), R"({"count":1,"path":".","project":"笔记","projectId":")" + project_id_ +
                               R"(","results":["a.md"],"truncated":false})");
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace quarvel
