// The chat's "files" folder, made beside its other folders for a chat that exists.
#include <gtest/gtest.h>

#include <fstream>

#include "local_agent_files/attachment_store.hpp"
#include "local_agent_files/file_texts.hpp"
#include "local_agent_store/chat_dir.hpp"
#include "local_agent_store/chat_store_fixture.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using test::error_of;

constexpr std::string_view kChatMissing = "本机对话不存在或不属于当前空间";

class ChatFilesDirTest : public test::ChatStoreTest {};

// The second call must find the folder already there and return the very same path, rather than
// fail because it exists.
TEST_F(ChatFilesDirTest, TheFolderIsMadeOnceForAChatThatExists) {
  const std::string chat = create_id();
  auto files = chat_files_dir(*store_, kWorkspace, chat);
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_EQ(files->filename(), "files");
  EXPECT_TRUE(fs::is_directory(*files));
  EXPECT_EQ(chat_files_dir(*store_, kWorkspace, chat), files);

  // A chat of another workspace and an id no chat has both get kChatMissing, so this answer cannot
  // tell the two cases apart.
  EXPECT_EQ(error_of(chat_files_dir(*store_, kOtherWorkspace, chat)), kChatMissing);
  EXPECT_EQ(error_of(chat_files_dir(*store_, kWorkspace, new_uuid_text())), kChatMissing);
}

// A symlink to a real folder and a plain file both stand at "files" yet are refused with the same
// text; only a directory made at that name serves.
TEST_F(ChatFilesDirTest, OnlyARealFolderServes) {
  const std::string chat = create_id();
  const fs::path folder = test::must(chat_dir(*store_, kWorkspace, chat));
  const fs::path elsewhere = test::make_temp_dir("elsewhere");
  fs::create_directory_symlink(elsewhere, folder / "files");
  EXPECT_EQ(error_of(chat_files_dir(*store_, kWorkspace, chat)), test::texts::kChatFilesFolderUnavailable);
  fs::remove(folder / "files");
  std::ofstream(folder / "files") << "x";
  EXPECT_EQ(error_of(chat_files_dir(*store_, kWorkspace, chat)), test::texts::kChatFilesFolderUnavailable);

  auto outputs = ensure_chat_subdir(folder, "outputs");
  ASSERT_TRUE(outputs.has_value()) << outputs.error();
  EXPECT_TRUE(fs::is_directory(folder / "outputs"));
  // ensure_chat_subdir makes the named folder below an existing chat folder, but when that chat
  // folder is missing it is refused rather than created.
  EXPECT_EQ(error_of(ensure_chat_subdir(folder / "missing", "outputs")), test::texts::kChatFilesFolderUnavailable);
}

}  // namespace
}  // namespace quarvel
