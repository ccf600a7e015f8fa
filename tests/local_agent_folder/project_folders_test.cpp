// A project's folder on disk: the identity that proves a stored path still names the folder
// that was added, the inspection of a picked folder, and the record the page is shown.
#include "local_agent_folder/project_folders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local_agent_folder/folder_fixture.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMoved = "工作文件夹已移动、被替换或无法访问，请重新选择。";
constexpr const char* kNotUtf8Path = "文件夹路径无法保存，请选择其他位置";

std::string identity_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "(none)";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

ProjectRow row_for(const fs::path& path, std::string identity) {
  return ProjectRow{"0d9c4a56-8f6e-4b8a-9c43-2f6a1d3e5b70", path.string(), std::move(identity), path.filename()};
}

TEST(InspectFolder, GivesTheCanonicalPathItsLastPartAndTheIdentity) {
  const fs::path base = fs::canonical(test::make_temp_dir("inspect"));
  fs::create_directories(base / "课程" / "物理");
  fs::create_directory_symlink(base / "课程" / "物理", base / "shortcut");

  for (const fs::path& picked : {base / "课程" / "物理", base / "shortcut", base / "课程" / "." / "物理" / ""}) {
    SCOPED_TRACE(picked.string());
    auto inspected = inspect_folder(picked);
    ASSERT_TRUE(inspected.has_value()) << inspected.error();
    EXPECT_EQ(inspected->path, (base / "课程" / "物理").string());
    EXPECT_EQ(inspected->label, "物理");
    EXPECT_EQ(inspected->identity, identity_of(base / "课程" / "物理"));
  }

  auto root = inspect_folder("/");
  ASSERT_TRUE(root.has_value()) << root.error();
  EXPECT_EQ(root->path, "/");
  EXPECT_EQ(root->label, "工作文件夹");

  test::write_file(base / "file.txt", "x");
  EXPECT_EQ(test::error_of(inspect_folder(base / "file.txt")), kMoved);
  EXPECT_EQ(test::error_of(inspect_folder(base / "missing")), kMoved);
  fs::create_symlink(base / "missing", base / "dangling");
  EXPECT_EQ(test::error_of(inspect_folder(base / "dangling")), kMoved);

  // A folder whose canonical path is not UTF-8 cannot be stored, even when picked through
  // a link with a UTF-8 name.
  fs::create_directories(base / "caf\xE9");
  fs::create_directory_symlink(base / "caf\xE9", base / "latin1-link");
  EXPECT_EQ(test::error_of(inspect_folder(base / "latin1-link")), kNotUtf8Path);
}

TEST(OpenProjectFolder, OpensTheStoredFolderOnlyWhileItIsTheSameFolder) {
  const fs::path base = fs::canonical(test::make_temp_dir("projects"));
  const fs::path folder = base / "notes";
  fs::create_directories(folder);
  test::write_file(folder / "a.md", "a");
  const ProjectRow row = row_for(folder, identity_of(folder));

  auto opened = open_project_folder(row);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->read_map.empty());
  EXPECT_EQ(read_text_in_folder(opened->root.get(), "a.md", 10).value_or(""), "a");
  // Moved while open: the open folder is still the one that was checked.
  fs::rename(folder, base / "moved");
  EXPECT_EQ(read_text_in_folder(opened->root.get(), "a.md", 10).value_or(""), "a");
  EXPECT_EQ(test::error_of(open_project_folder(row)), kMoved) << "moved away";

  fs::create_directories(folder);
  EXPECT_EQ(test::error_of(open_project_folder(row)), kMoved) << "another folder at the path";
  fs::remove(folder);
  fs::create_directory_symlink(base / "elsewhere", folder);
  fs::create_directories(base / "elsewhere");
  EXPECT_EQ(test::error_of(open_project_folder(row)), kMoved) << "a link to another folder at the path";
  fs::remove(folder);
  test::write_file(folder, "a file");
  EXPECT_EQ(test::error_of(open_project_folder(row)), kMoved) << "a file at the path";
  fs::remove(folder);
  fs::rename(base / "moved", folder);
  EXPECT_TRUE(open_project_folder(row).has_value()) << "back where it was";
}

TEST(ProjectRecord, NamesTheParentFolderWhenItHasAName) {
  struct Case {
    const char* path;
    Json parent;
  };
  const std::vector<Case> cases = {
      {"/home/me/课程", "me"},
      {"/home", nullptr},
      {"/", nullptr},
      {"/srv/caf\xE9/notes", nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.path);
    const Json record = project_record(ProjectRow{"p1", row.path, "1:2", "课程"});
    EXPECT_EQ(record, (Json{{"id", "p1"}, {"label", "课程"}, {"parent", row.parent}}));
    EXPECT_EQ(write_json(record).substr(0, 6), "{\"id\":") << "keys in the order id, label, parent";
  }
}

TEST(FolderIdentity, IsTheDeviceAndInodeInDecimal) {
  const fs::path folder = test::make_temp_dir("identity");
  const OwnedFd open(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(open.valid());
  EXPECT_EQ(folder_identity(open.get()).value_or(""), identity_of(folder));
  EXPECT_EQ(test::error_of(folder_identity(-1)), kMoved);
}

}  // namespace
}  // namespace quarvel
