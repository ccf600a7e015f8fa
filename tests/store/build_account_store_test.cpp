// Opening an account: the folder and its database, and the folders of chats deleted in an
// earlier session removed at the opening (or, when that fails, a notice and a retry later).
#include "store/build_account_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/ids.hpp"
#include "support/sql_file.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChat = "0f8fad5b-d9cb-469f-a165-70867728950e";
// sha256 of "cloud-1"
constexpr const char* kWorkspaceFolder = "e3315cdff93e6c03403216c157cf3570b1be4168d1de64adfa3fcc033c866e37";

// What `run` writes on standard error.
template <class Run>
std::string standard_error_of(Run run) {
  // Each call captures into a file in a fresh temporary folder, so the capture starts empty.
  const auto capture = test::make_temp_dir("stderr") / "err.txt";
  // Flushing before descriptor 2 is swapped keeps text already buffered for standard error out of
  // the capture; the flush after `run` pushes what it wrote into the file before the real
  // descriptor comes back.
  std::fflush(stderr);
  // The duplicate keeps the real standard error open so it can be put back once `run` returns.
  const int saved = ::dup(2);
  const int file = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(file, 2);
  ::close(file);
  run();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // An empty string means `run` printed nothing to standard error.
  return test::file_bytes(capture);
}

class BuildAccountStore : public ::testing::Test {
 protected:
  // Every call opens the same account from the same `opening_`, so a second call reopens what the
  // first made.
  Result<std::shared_ptr<AccountStore>> build() { return build_account_store(opening_, clock_); }

  // The account folder is named after the key "key-1" that `opening_` carries.
  fs::path folder() { return profile_ / "accounts" / "key-1"; }
  fs::path database() { return folder() / "workspace.sqlite"; }
  // The folder the clean-up removes for chat `kChat` of workspace "cloud-1", below the workspace's
  // folder name.
  fs::path chat_folder() { return folder() / "agent-files" / kWorkspaceFolder / kChat; }

  ManualClock clock_;
  fs::path profile_ = test::make_temp_dir("profile");
  AccountOpening opening_{profile_, profile_ / "files", "key-1", "user-1"};
};

TEST_F(BuildAccountStore, OpensTheAccountFolderAndItsDatabase) {
  auto store = build();
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ((*store)->user_id, "user-1");
  EXPECT_EQ((*store)->account_dir, folder());
  EXPECT_TRUE(is_canonical_uuid_v4((*store)->access_id));
  EXPECT_EQ(test::sql_rows(database(), "PRAGMA user_version"), std::vector<std::string>{"2"});
  // The files folder named in `opening_` is only made when something is exported.
  EXPECT_FALSE(fs::exists(profile_ / "files")) << "a fresh account has nothing to mirror";

  // Opening an existing account folder again succeeds and reuses the database.
  auto again = build();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE((*again)->access_id, (*store)->access_id) << "every store gets its own accessId";
}

TEST_F(BuildAccountStore, FoldersOfChatsDeletedEarlierAreRemovedAtTheOpening) {
  ASSERT_TRUE(build().has_value());
  fs::create_directories(chat_folder() / "output");
  std::ofstream(chat_folder() / "output" / "notes.md") << "# notes";
  // Two rows are queued: one chat whose folder exists and one whose folder was never made. Both
  // rows must go, so a chat with no folder counts as cleaned.
  ASSERT_TRUE(test::exec_sql(database(), std::string("INSERT INTO local_agent_file_cleanup VALUES('cloud-1','") + kChat +
                                             "'), ('cloud-1','7c9e6679-7425-40de-944b-e07fc1f90ae7')"));

  // The assertion inside the lambda only returns from the lambda; an empty capture shows that a
  // clean-up that succeeds prints no notice.
  std::string err = standard_error_of([&] { ASSERT_TRUE(build().has_value()); });
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(chat_folder()));
  EXPECT_TRUE(test::sql_rows(database(), "SELECT * FROM local_agent_file_cleanup").empty());
}

TEST_F(BuildAccountStore, AFolderThatCannotBeRemovedLeavesANoticeAndTheSignInGoesOn) {
  ASSERT_TRUE(build().has_value());
  fs::create_directories(chat_folder().parent_path());
  // The chat level is a link back to the profile itself, so a removal that followed it would
  // delete the whole profile.
  fs::create_directory_symlink(profile_, chat_folder());
  ASSERT_TRUE(test::exec_sql(database(),
                             std::string("INSERT INTO local_agent_file_cleanup VALUES('cloud-1','") + kChat + "')"));

  // This starts as a failure so that the assertion below can only pass through the value the
  // lambda assigns.
  Result<std::shared_ptr<AccountStore>> store = fail("not run");
  std::string err = standard_error_of([&] { store = build(); });
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ(err, "部分已删除对话的附件仍待清理，将在下次登录时重试\n");
  // The row of the chat that could not be removed stays queued.
  EXPECT_EQ(test::sql_rows(database(), "SELECT chat_id FROM local_agent_file_cleanup"), std::vector<std::string>{kChat})
      << "retried at the next opening";
  // `accounts` lies inside the link's target, so its survival shows the removal did not go through
  // the link.
  EXPECT_TRUE(fs::exists(profile_ / "accounts")) << "the link's target is untouched";
}

}  // namespace
}  // namespace quarvel
