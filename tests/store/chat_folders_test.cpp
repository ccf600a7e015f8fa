// Chat folders: where they are, links refused at every level, and the clean-up of deleted
// chats' folders, which never reaches outside the account folder, not even when a level is
// swapped for a link while the removal runs.
#include "store/chat_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/clock.hpp"
#include "store/account_database.hpp"
#include "support/sql_file.hpp"
#include "support/auth_fixture.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// The id holds ".." and a space, and the tests pass only because `chat_dir_path` turns it into the
// single name below rather than into path levels.
constexpr const char* kWorkspace = "cloud/../ws 1";  // not safe as a name: it is hashed
// The folder name `chat_dir_path` gives `kWorkspace`, as the first test asserts.
constexpr const char* kWorkspaceFolder = "1f050215ea33b31b0dbd58ca94eb72f5538505c88aa808138102e72016fc5b51";
constexpr const char* kChat = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A second chat, queued in tests where its folder never exists on disk.
constexpr const char* kOtherChat = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Parent folders are made first, so any path below the test root can be written in one call.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Every path below `root` with the content of its files ("dir/" for folders, "-> target"
// for links), so a test sees any change anywhere in it.
std::set<std::string> snapshot(const fs::path& root) {
  std::set<std::string> out;
  // By default `recursive_directory_iterator` does not descend through directory links, so a link
  // is recorded by its target text and the tree it points to is not walked.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto relative = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out.insert(relative + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      out.insert(relative + "/");
    } else {
      // File contents are included, so a file rewritten in place also changes the snapshot.
      out.insert(relative + " = " + test::file_bytes(it->path()));
    }
  }
  return out;
}

class ChatFolders : public ::testing::Test {
 protected:
  // Opening the database creates its schema, including the clean-up queue. A failure throws, and
  // that fails the test before it runs.
  ChatFolders() {
    fs::create_directories(account_);
    auto db = open_account_database(account_ / "workspace.sqlite", clock_);
    if (!db) throw std::runtime_error(db.error());
    connection_ = std::make_shared<AccountConnection>(std::move(*db));
    // What must never be touched: a tree shaped like the account's own chat folders.
    write_file(outside_ / "agent-files" / hashed_ / kChat / "victim.txt", "keep me");
    write_file(outside_ / kChat / "victim.txt", "keep me too");
    write_file(outside_ / "victim.txt", "and me");
  }

  // The path is built by hand instead of through `chat_dir_path`, so the tests can check that
  // function against it.
  fs::path chat_folder() { return account_ / "agent-files" / hashed_ / kChat; }

  // Rows go in through the store's own locked connection; a failed assertion here ends only this
  // helper, not the calling test.
  void queue(const std::string& workspace, const std::string& chat) {
    auto db = connection_->lock();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->run("INSERT INTO local_agent_file_cleanup VALUES(?1,?2)", {workspace, chat}));
  }

  // Rows are read back through a separate helper as "workspace chat" and sorted by that text, so
  // comparisons do not depend on insertion order.
  std::vector<std::string> queued() {
    return test::sql_rows(account_ / "workspace.sqlite",
                          "SELECT workspace_id || ' ' || chat_id FROM local_agent_file_cleanup ORDER BY 1");
  }

  // An absent filter means no restriction: with neither filter given, every queued row is tried.
  Status clean(std::optional<std::string> workspace = std::nullopt, std::optional<std::string> chat = std::nullopt) {
    return clean_chat_files(*connection_, account_, workspace, chat);
  }

  ManualClock clock_;
  fs::path root_ = test::make_temp_dir("chat-folders");
  fs::path account_ = root_ / "accounts" / "key";
  fs::path outside_ = root_ / "outside";
  std::string hashed_ = kWorkspaceFolder;
  std::shared_ptr<AccountConnection> connection_;
};

TEST_F(ChatFolders, ThePathIsMadeLevelByLevelBelowTheCanonicalAccountFolder) {
  // With `create` false and no level on disk, the call succeeds with an empty optional rather than
  // an error.
  auto missing = chat_dir_path(account_, kWorkspace, kChat, false);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(missing->has_value()) << "no level exists yet";

  // Reached through a linked parent, the account folder still comes back by its own path.
  fs::create_directory_symlink(root_ / "accounts", root_ / "linked-accounts");
  // A link above the account folder is accepted. The path that comes back is canonical, so it no
  // longer passes through the link.
  auto made = chat_dir_path(root_ / "linked-accounts" / "key", kWorkspace, kChat, true);
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_TRUE(made->has_value());
  EXPECT_EQ(**made, fs::canonical(account_) / "agent-files" / kWorkspaceFolder / kChat);
  EXPECT_TRUE(fs::is_directory(chat_folder()));

  auto found = chat_dir_path(account_, kWorkspace, kChat, false);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(**found, **made);
  // With `create` true, levels that already exist are reused and are not an error.
  auto again = chat_dir_path(account_, kWorkspace, kChat, true);
  ASSERT_TRUE(again.has_value() && again->has_value()) << "existing levels are fine";
}

TEST_F(ChatFolders, AChatIdThatIsNotCanonicalIsRefusedBeforeAnyDiskAccess) {
  // Each id differs from the canonical form in only one way: upper case, braces, no hyphens, a
  // ".." prefix, or nothing at all.
  for (const char* id : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                         "0f8fad5bd9cb469fa16570867728950e", "../0f8fad5b-d9cb-469f-a165-70867728950e", ""}) {
    for (bool create : {false, true}) {
      auto refused = chat_dir_path(account_, kWorkspace, id, create);
      ASSERT_FALSE(refused.has_value()) << id;
      EXPECT_EQ(refused.error(), "本机对话标识无效") << id;
    }
  }
  // Even the calls with `create` true made no level, so the id is refused before anything is
  // created.
  EXPECT_FALSE(fs::exists(account_ / "agent-files"));
  // The account folder is missing and the id is bad, yet the id error is the one reported; this
  // shows the id is checked first.
  auto gone = chat_dir_path(root_ / "no-such-account", kWorkspace, "not-an-id", false);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "本机对话标识无效") << "the id is checked first";
}

TEST_F(ChatFolders, AnAccountFolderThatIsMissingOrNotPlainIsRefused) {
  // A missing account folder gives a read error, which differs from the error for a folder that
  // exists but is not plain.
  auto missing = chat_dir_path(root_ / "no-such-account", kWorkspace, kChat, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "无法读取本机账户目录");

  write_file(root_ / "file-account", "x");
  // A link that is the account level itself is refused, unlike the linked parent accepted in the
  // first test.
  fs::create_directory_symlink(account_, root_ / "linked-account");
  for (const char* name : {"file-account", "linked-account"}) {
    for (bool create : {false, true}) {
      auto refused = chat_dir_path(root_ / name, kWorkspace, kChat, create);
      ASSERT_FALSE(refused.has_value()) << name;
      EXPECT_EQ(refused.error(), "本机账户目录无效") << name;
    }
  }
  EXPECT_FALSE(fs::exists(account_ / "agent-files")) << "nothing made through the link";
}

// A link or a file planted at each level below the account folder: refused, nothing made or
// removed outside, and the clean-up keeps the queue row for the next sign-in.
TEST_F(ChatFolders, ALinkOrFileAtAnyLevelIsRefusedAndNothingOutsideIsTouched) {
  struct Case {
    const char* name;
    fs::path level;    // the level replaced, below the account folder
    fs::path target;   // where a link points
    bool link;
  };
  const fs::path files = "agent-files";
  // Each of the three levels below the account folder, once replaced by a link and once by a file.
  const std::vector<Case> cases = {
      {"agent-files is a link", files, outside_ / "agent-files", true},
      {"workspace level is a link", files / kWorkspaceFolder, outside_ / "agent-files" / kWorkspaceFolder, true},
      {"chat level is a link", files / kWorkspaceFolder / kChat, outside_ / kChat, true},
      {"agent-files is a file", files, {}, false},
      {"workspace level is a file", files / kWorkspaceFolder, {}, false},
      {"chat level is a file", files / kWorkspaceFolder / kChat, {}, false},
  };
  // One snapshot taken before all the cases: every case must leave `outside_` exactly as it was.
  const auto before = snapshot(outside_);
  for (const auto& c : cases) {
    // The tree is cleared so each case plants only its own level.
    fs::remove_all(account_ / files);
    fs::create_directories((account_ / c.level).parent_path());
    if (c.link) {
      // Each link points at the matching level in `outside_`, so following it would reach the
      // victim files.
      fs::create_directory_symlink(c.target, account_ / c.level);
    } else {
      write_file(account_ / c.level, "not a folder");
    }
    queue(kWorkspace, kChat);

    for (bool create : {false, true}) {
      auto refused = chat_dir_path(account_, kWorkspace, kChat, create);
      ASSERT_FALSE(refused.has_value()) << c.name;
      EXPECT_EQ(refused.error(), "本机对话目录无效") << c.name;
    }
    // The clean-up fails with the notice that some files are left for the next sign-in.
    auto cleaned = clean();
    ASSERT_FALSE(cleaned.has_value()) << c.name;
    EXPECT_EQ(cleaned.error(), "对话记录已删除，部分附件将在下次登录时继续清理") << c.name;
    // The row stays queued so the next sign-in retries it.
    EXPECT_EQ(queued(), std::vector<std::string>{std::string(kWorkspace) + " " + kChat}) << c.name;
    EXPECT_EQ(snapshot(outside_), before) << c.name;
    if (!c.link) {
      // A planted file is neither removed nor changed.
      EXPECT_EQ(test::file_bytes(account_ / c.level), "not a folder") << c.name;
    }
    // The queue is emptied, so each case starts with exactly the one row it adds.
    ASSERT_TRUE(connection_->lock().value()->exec("DELETE FROM local_agent_file_cleanup"));
  }
}

TEST_F(ChatFolders, CleanUpRemovesQueuedFoldersAndTheirRowsWithinItsFilters) {
  const std::string other_workspace = "cloud-2";
  // The folder name `chat_dir_path` gives "cloud-2"; the last check below expects its chat folder
  // gone.
  const std::string other_workspace_folder = "6f35b7f8bdf8b336da0a42f4fc5de4639e462569d1c0ee8e3d039f02fc7d5c82";
  ASSERT_TRUE(chat_dir_path(account_, kWorkspace, kChat, true).value().has_value());
  ASSERT_TRUE(chat_dir_path(account_, other_workspace, kChat, true).value().has_value());
  write_file(chat_folder() / "picked.pdf", "pdf");
  write_file(chat_folder() / "output" / "deep" / "notes.md", "# notes");
  // Links inside the chat folder point outside it; the removal must delete the links themselves
  // and leave their targets alone.
  fs::create_symlink(outside_ / "victim.txt", chat_folder() / "link-to-outside");
  fs::create_directory_symlink(outside_, chat_folder() / "output" / "folder-link");
  queue(kWorkspace, kChat);
  queue(kWorkspace, kOtherChat);  // its folder was never made
  queue(other_workspace, kChat);
  // A row whose chat id is not canonical can never be cleaned, so it stays queued and keeps every
  // later unfiltered clean-up failing.
  queue(kWorkspace, "NOT-A-UUID");
  const auto before = snapshot(outside_);

  // With both filters set, only the row of `kOtherChat` is tried. Its folder never existed, so the
  // row goes and the call succeeds.
  auto filtered = clean(std::string(kWorkspace), std::string(kOtherChat));
  ASSERT_TRUE(filtered.has_value()) << filtered.error();
  EXPECT_EQ(queued().size(), 3u) << "only the row of that chat";

  // The workspace filter alone tries the kChat row and the bad row. The kChat folder and its row
  // go; the bad id fails the call; the cloud-2 row is outside the filter.
  auto cleaned = clean(std::string(kWorkspace));
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error(), "对话记录已删除，部分附件将在下次登录时继续清理") << "the bad id stays queued";
  EXPECT_EQ(queued(), (std::vector<std::string>{"cloud-2 " + std::string(kChat), std::string(kWorkspace) + " NOT-A-UUID"}));
  EXPECT_FALSE(fs::exists(chat_folder()));
  EXPECT_TRUE(fs::is_directory(account_ / "agent-files" / kWorkspaceFolder)) << "only chat folders are removed";
  EXPECT_EQ(snapshot(outside_), before) << "links inside were removed, not followed";

  // Without filters, the cloud-2 row is now cleaned as well, and the call still fails because of
  // the bad id.
  ASSERT_FALSE(clean().has_value());
  EXPECT_EQ(queued(), std::vector<std::string>{std::string(kWorkspace) + " NOT-A-UUID"});
  EXPECT_FALSE(fs::exists(account_ / "agent-files" / other_workspace_folder / kChat));
}

TEST_F(ChatFolders, CleanUpStopsAtADatabaseFailureOrAPoisonedLock) {
  queue(kWorkspace, kChat);
  // The error text from SQLite is passed back unchanged, as the expectation below shows.
  ASSERT_TRUE(connection_->lock().value()->exec("DROP TABLE local_agent_file_cleanup"));
  auto failed = clean();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no such table: local_agent_file_cleanup");
  // Once the connection is poisoned, the clean-up fails on taking the lock.
  test::poison(*connection_);
  auto poisoned = clean();
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
}

// The removal holds each level open while it works, so swapping a level for a link once the
// levels were checked does not move the removal: the link's target stays untouched.
TEST_F(ChatFolders, ALevelSwappedForALinkDuringTheRemovalRedirectsNothing) {
  struct Case {
    const char* name;
    fs::path swapped_at;  // relative to the chat folder: when the removal reaches it
    fs::path level;       // what is swapped, below the account folder
    fs::path target;      // where the link put in its place points
    // `swapped_at` "" names the chat folder itself, which the callback reaches before anything
    // inside is removed.
    bool removed;         // the removal still succeeds
  };
  const fs::path chat_level = fs::path("agent-files") / kWorkspaceFolder / kChat;
  const std::vector<Case> cases = {
      {"agent-files before the removal starts", "", "agent-files", outside_ / "agent-files", true},
      {"workspace level before the removal starts", "", fs::path("agent-files") / kWorkspaceFolder,
       outside_ / "agent-files" / kWorkspaceFolder, true},
      {"chat level before the removal starts", "", chat_level, outside_ / kChat, false},
      {"agent-files midway", "sub", "agent-files", outside_ / "agent-files", true},
      {"a folder inside, between its check and its opening", "sub", chat_level / "sub", outside_, false},
      {"a file inside, between its check and its removal", "sub/file.txt", chat_level / "sub" / "file.txt",
       outside_ / "victim.txt", true},
  };
  // Each case starts from a freshly made chat folder holding top.txt and sub/file.txt, with
  // nothing left in "moved".
  for (const auto& c : cases) {
    fs::remove_all(account_ / "agent-files");
    fs::remove_all(account_ / "moved");
    ASSERT_TRUE(chat_dir_path(account_, kWorkspace, kChat, true).value().has_value());
    write_file(chat_folder() / "top.txt", "top");
    write_file(chat_folder() / "sub" / "file.txt", "inner");
    const auto before = snapshot(outside_);

    bool swapped = false;
    // The swap fires once, on the first path that equals `swapped_at`. It moves the real level
    // aside so the link can take its name.
    auto swap = [&](const fs::path& relative) {
      if (swapped || relative != c.swapped_at) return;
      swapped = true;
      fs::rename(account_ / c.level, account_ / "moved");
      fs::create_symlink(c.target, account_ / c.level);
    };
    // `remove_chat_folder` calls `swap` with each path, relative to the chat folder, as it reaches
    // that path.
    auto removed = remove_chat_folder(account_, kWorkspace, kChat, swap);
    ASSERT_TRUE(swapped) << c.name;
    // Swapping the chat level, or a folder inside between its check and its opening, makes the
    // removal fail. Swapping a higher level or a file inside still lets it succeed.
    EXPECT_EQ(removed.has_value(), c.removed) << c.name << ": " << (removed ? "" : removed.error());
    EXPECT_EQ(snapshot(outside_), before) << c.name;
    // Afterwards the swapped level is either the planted link, left in place, or gone.
    EXPECT_TRUE(fs::is_symlink(account_ / c.level) || !fs::exists(account_ / c.level)) << c.name;
  }
}

TEST_F(ChatFolders, AFolderThatVanishesMeanwhileCountsAsRemoved) {
  ASSERT_TRUE(chat_dir_path(account_, kWorkspace, kChat, true).value().has_value());
  write_file(chat_folder() / "sub" / "file.txt", "inner");
  // The whole chat folder disappears when the removal reaches "sub"; entries that go missing
  // meanwhile must count as already removed.
  auto vanish = [&](const fs::path& relative) {
    if (relative == "sub") fs::remove_all(chat_folder());
  };
  auto removed = remove_chat_folder(account_, kWorkspace, kChat, vanish);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_FALSE(fs::exists(chat_folder()));
}

}  // namespace
}  // namespace quarvel
