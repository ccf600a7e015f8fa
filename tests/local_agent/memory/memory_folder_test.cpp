// Where the memory of a workspace lives, and what stands in its way: missing levels, files
// and links where folders belong, and a level swapped for a link after the folder was found.
#include "local_agent/memory/memory_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "local_agent/memory/memory_fixture.hpp"
#include "local_agent/memory/memory_writes.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
namespace texts = test::texts;

class MemoryFolderTest : public test::MemoryTest {
 protected:
  // The Result holds error text on failure; the optional inside is empty when the folder is
  // missing and `create` is false.
  Result<std::optional<MemoryFolder>> find(bool create) { return memory_dir(account_, kWorkspace, create); }
};

TEST_F(MemoryFolderTest, CreatedOnlyWhenAskedAndNamedCanonically) {
  // Without create, a missing folder is a success with no value.
  auto absent = find(false);
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(fs::exists(workspace_dir())) << "looking creates nothing";

  auto made = find(true);
  ASSERT_TRUE(made.has_value() && made->has_value());
  // The path is built from the canonical account folder.
  EXPECT_EQ((*made)->path, fs::canonical(account_) / sha256_hex(kWorkspace) / "agent-memory");
  EXPECT_TRUE(fs::is_directory(memory_path()));
  auto again = find(false);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->path, (*made)->path);

  // Reached through a link above the account folder, the path names where it really is.
  const fs::path alias = test::make_temp_dir("alias") / "account";
  fs::create_directory_symlink(account_, alias);
  // The trailing "." makes the link a parent level rather than the last component; it is accepted,
  // and the path names the real folder. The account folder itself given as a link is refused in
  // TheAccountFolderMustBeAFolderOfItsOwn.
  auto through = memory_dir(alias / ".", kWorkspace, false);
  ASSERT_TRUE(through.has_value() && through->has_value());
  EXPECT_EQ((*through)->path, (*made)->path);
}

TEST_F(MemoryFolderTest, TheAccountFolderMustBeAFolderOfItsOwn) {
  const fs::path missing = account_ / "missing";
  // A missing folder, a plain file and a link as the account folder all give the same text, with
  // or without create.
  EXPECT_EQ(test::error_of(memory_dir(missing, kWorkspace, false)), texts::kMemoryAccountDirInvalid);
  const fs::path file = account_ / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(test::error_of(memory_dir(file, kWorkspace, true)), texts::kMemoryAccountDirInvalid);
  const fs::path link = test::make_temp_dir("links") / "account";
  fs::create_directory_symlink(account_, link);
  EXPECT_EQ(test::error_of(memory_dir(link, kWorkspace, true)), texts::kMemoryAccountDirInvalid);
}

// Each level in turn holds something that is not a plain folder.
TEST_F(MemoryFolderTest, LevelsThatAreNotPlainFolders) {
  // The target of the links; it must stay empty, showing that nothing was created through them.
  const fs::path elsewhere = test::make_temp_dir("elsewhere");
  struct Case {
    const char* label;
    bool memory_level;  // else the workspace level
    int kind;           // 0 file, 1 link to a folder, 2 dangling link
    bool absent_without_create;
  };
  for (const Case& c : {Case{"workspace level is a file", false, 0, false},
                        Case{"workspace level links to a folder", false, 1, false},
                        Case{"workspace level is a dangling link", false, 2, true},
                        Case{"memory level is a file", true, 0, false},
                        Case{"memory level links to a folder", true, 1, false},
                        Case{"memory level is a dangling link", true, 2, true}}) {
    fs::remove_all(workspace_dir());
    const fs::path spot = c.memory_level ? memory_path() : workspace_dir();
    // In the memory-level cases the workspace level is a real folder, so only the deeper level is
    // wrong.
    if (c.memory_level) fs::create_directory(workspace_dir());
    if (c.kind == 0) std::ofstream(spot) << "x";
    if (c.kind == 1) fs::create_directory_symlink(elsewhere, spot);
    if (c.kind == 2) fs::create_symlink(elsewhere / "nothing", spot);

    EXPECT_EQ(test::error_of(find(true)), texts::kMemoryFolderInvalid) << c.label;
    auto looked = find(false);
    // Without create, a dangling link counts as absent, while a file or a link to a real folder is
    // refused.
    if (c.absent_without_create) {
      ASSERT_TRUE(looked.has_value()) << c.label << ": " << looked.error();
      EXPECT_FALSE(looked->has_value()) << c.label;
    } else {
      EXPECT_EQ(test::error_of(looked), texts::kMemoryFolderInvalid) << c.label;
    }
  }
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was made through a link";
}

TEST_F(MemoryFolderTest, ALevelSwappedForALinkAfterwardsRedirectsNothing) {
  // The folder is held before the workspace level is swapped out.
  MemoryFolder held = folder();
  ASSERT_TRUE(save_memory_topic(held, "before", "user", "d", "c"));
  const fs::path moved = account_ / "moved";
  // The workspace level is moved aside and replaced by a link to another tree that has its own
  // agent-memory.
  fs::rename(workspace_dir(), moved);
  const fs::path elsewhere = test::make_temp_dir("elsewhere");
  fs::create_directory(elsewhere / "agent-memory");
  fs::create_directory_symlink(elsewhere, workspace_dir());

  // Saves and deletes through the held folder still land in the moved folder; the link is never
  // followed.
  ASSERT_TRUE(save_memory_topic(held, "after", "user", "d", "c"));
  ASSERT_TRUE(delete_memory_topic(held, "before"));
  EXPECT_TRUE(fs::is_empty(elsewhere / "agent-memory"));
  EXPECT_TRUE(fs::exists(moved / "agent-memory" / "after.md"));
  EXPECT_FALSE(fs::exists(moved / "agent-memory" / "before.md"));
  // A fresh lookup meets the link at the workspace level and refuses it.
  EXPECT_EQ(test::error_of(find(false)), texts::kMemoryFolderInvalid) << "found afresh, the link is refused";
}

}  // namespace
}  // namespace quarvel
