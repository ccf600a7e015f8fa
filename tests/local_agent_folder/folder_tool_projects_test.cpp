// Folder tool calls in a chat's scope, over a real account database and real folders: the
// project a call means, the folder opened once for the turn, the members every result gains,
// and list_workspaces' pages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "local_agent_folder/folder_fixture.hpp"
#include "local_agent_folder/folder_tools.hpp"
#include "local_agent_folder/project_scope.hpp"
#include "local_agent_store/chat_projects.hpp"
#include "local_agent_store/chat_store_fixture.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Reads the folder's device and inode numbers and joins them with a colon into the identity stored
// on the project row. A failed stat throws, so a missing folder stops the fixture step instead of
// storing an empty identity.
std::string identity_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("no folder " + path.string());
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Each test gets its own canonical temp folder under which projects are real directories. Their
// rows live in the chat store's account database and are reached through connection().
class FolderToolProjects : public test::ChatStoreTest {
 protected:
  // Creates the folder, then inserts a project row with its path and identity for kWorkspace and
  // returns the new project's id. The database lock is held only for the insert.
  std::string add(const std::string& folder, const std::string& label) {
    const fs::path path = base_ / folder;
    fs::create_directories(path);
    auto db = connection().lock();
    if (!db) throw std::runtime_error(db.error());
    return test::must(add_project_row(**db, kWorkspace, label, path.string(), identity_of(path)));
  }
  // Makes `project` the chat's selected project. A chat never bound, as in the second test, gets
  // the all-projects scope instead.
  void bind(const std::string& chat, const std::string& project) {
    auto db = connection().lock();
    if (!db) throw std::runtime_error(db.error());
    test::must(select_chat_project(**db, kWorkspace, chat, project));
  }
  // Each tool call runs with the scope locked. The lock is released when `locked` leaves scope,
  // after run_folder_tool returns.
  Result<Json> call(ProjectScope& scope, FolderTool tool, const Json& arguments) {
    auto locked = scope.lock();
    if (!locked) throw std::runtime_error(locked.error());
    return run_folder_tool(**locked, connection(), kWorkspace, tool, arguments);
  }

  // canonical resolves any symlink in the temp path, so the paths stored by add() are the folders'
  // real paths.
  fs::path base_ = fs::canonical(test::make_temp_dir("folder-tool-projects"));
};

TEST_F(FolderToolProjects, ABoundChatWorksInItsProjectOpenedOnceForTheTurn) {
  const std::string chat = create_id();
  const std::string physics = add("physics", "物理");
  // A second project exists only so that naming it from the bound chat can be refused.
  add("other", "其他");
  bind(chat, physics);
  // Each of the two CJK characters takes 3 bytes in UTF-8, which gives the "bytes":6 expected
  // below.
  test::write_file(base_ / "physics" / "a.md", "牛顿");

  // The scope is built once here and reused for every call in this turn.
  auto scope = test::must(chat_project_scope(connection(), kWorkspace, chat));
  ASSERT_NE(scope, nullptr);
  // Inside a project scope every result gains "project" (the label) and "projectId" next to the
  // plain read members.
  const Json read = test::must(call(*scope, FolderTool::read, Json{{"path", "a.md"}}));
  EXPECT_EQ(read.dump(),
            R"({"bytes":6,"content":"牛顿","nextOffset":null,"path":"a.md","project":"物理","projectId":")" + physics +
                R"("})");
  EXPECT_EQ(test::error_of(call(*scope, FolderTool::list_workspaces, Json::object())), "本次对话已固定工作区");
  // Naming another project, even one that exists, is refused in a bound chat.
  EXPECT_EQ(test::error_of(call(*scope, FolderTool::read, Json{{"path", "a.md"}, {"project", "其他"}})),
            "目标目录不在本次对话的工作区内。");

  // The turn keeps the folder it opened, and its read map: a folder moved meanwhile is still
  // the one that was checked, and the edit needs no new read.
  fs::rename(base_ / "physics", base_ / "moved");
  // This edit succeeds without a new read because the scope still holds the descriptor it opened
  // and the read recorded at the first call.
  const Json edited = test::must(
      call(*scope, FolderTool::edit, Json{{"path", "a.md"}, {"old_string", "牛顿"}, {"new_string", "伽利略"}}));
  EXPECT_EQ(edited["project"], "物理");
  EXPECT_EQ(test::read_file(base_ / "moved" / "a.md"), "伽利略");

  // The next turn opens the stored path again and sees that it moved.
  auto next_turn = test::must(chat_project_scope(connection(), kWorkspace, chat));
  // A fresh scope opens the stored path again. Nothing is left at that path, so any tool is
  // refused with the moved-or-replaced message.
  EXPECT_EQ(test::error_of(call(*next_turn, FolderTool::list_directory, Json::object())),
            "工作文件夹已移动、被替换或无法访问，请重新选择。");
}

TEST_F(FolderToolProjects, AllProjectsModeNamesTheProjectAndPagesTheList) {
  const std::string chat = create_id();
  std::string first;
  // 65 projects, p00 to p64, whose zero-padded labels make byte order match numeric order. That
  // gives one full page of 64 and one page of 1.
  for (int i = 0; i < 65; ++i) {
    const std::string label = "p" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    const std::string id = add(label, label);
    if (i == 0) first = id;
  }
  test::write_file(base_ / "p00" / "x.txt", "x");
  auto scope = test::must(chat_project_scope(connection(), kWorkspace, chat));
  ASSERT_NE(scope, nullptr);

  // With no bound project and no "project" argument, the tool refuses and points to
  // list_workspaces.
  EXPECT_EQ(test::error_of(call(*scope, FolderTool::read, Json{{"path", "x.txt"}})),
            "请先用 list_workspaces 定位工作区，再提供 project。");
  // "project" may be a label, as here, or an id, as in the glob call below; both resolve to p00.
  const Json by_label = test::must(call(*scope, FolderTool::read, Json{{"path", "x.txt"}, {"project", "p00"}}));
  EXPECT_EQ(by_label["projectId"], first);
  const Json by_id = test::must(call(*scope, FolderTool::glob, Json{{"pattern", "*.txt"}, {"project", first}}));
  EXPECT_EQ(by_id["results"], Json{"x.txt"});

  const Json page = test::must(call(*scope, FolderTool::list_workspaces, Json::object()));
  // A page holds 64 entries. nextOffset 64 is the offset of the first entry not shown.
  EXPECT_EQ(page["count"], 64);
  EXPECT_EQ(page["nextOffset"], 64);
  // Each entry carries id, label and "parent", which is the name of the folder that contains the
  // project.
  EXPECT_EQ(page["projects"][0], (Json{{"id", first}, {"label", "p00"}, {"parent", base_.filename().string()}}));
  EXPECT_FALSE(page.contains("project"));
  const Json last = test::must(call(*scope, FolderTool::list_workspaces, Json{{"offset", 64}}));
  EXPECT_EQ(last["count"], 1);
  EXPECT_EQ(last["nextOffset"], nullptr);
  EXPECT_EQ(last["projects"][0]["label"], "p64");
  // This offset is 16 below 2^64. Adding the page size 64 would wrap to 48, so the result proves
  // the end is computed without overflow.
  const Json past = test::must(call(*scope, FolderTool::list_workspaces, Json{{"offset", 18446744073709551600u}}));
  EXPECT_EQ(past["count"], 0);
  EXPECT_EQ(past["nextOffset"], nullptr) << "no offset wraps around to an earlier page";
  // An offset that is not a count starts at the beginning.
  EXPECT_EQ(test::must(call(*scope, FolderTool::list_workspaces, Json{{"offset", "64"}}))["count"], 64);
}

}  // namespace
}  // namespace quarvel
