// The projects a chat may use and which of them a tool call means: scopes read from a real
// account database with real folders, the "project" argument by id and by label, the
// re-checks against the database and the folder, and the terminal's folder and the visual
// design's owner for the dispatcher.
#include "local_agent_folder/project_resolution.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "local_agent_folder/folder_fixture.hpp"
#include "local_agent_folder/folder_tools.hpp"
#include "local_agent_store/chat_projects.hpp"
#include "local_agent_store/chat_store_fixture.hpp"
#include "support/error_of.hpp"
#include "support/scoped_env.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNameTheProject = "请先用 list_workspaces 定位工作区，再提供 project。";
constexpr const char* kLabelAmbiguous = "多个工作区同名，请使用工作区 ID。";
constexpr const char* kNotInChat = "目标目录不在本次对话的工作区内。";
constexpr const char* kProjectGone = "这个工作区已移除。";
constexpr const char* kMoved = "工作文件夹已移动、被替换或无法访问，请重新选择。";
constexpr const char* kScopeUnavailable = "工作区暂时不可用";
constexpr const char* kNotAuthorised = "未授权该工作区";
constexpr const char* kNoSuchProject = "本次对话没有这个工作区";
constexpr const char* kChatMissing = "本机对话不存在";
constexpr const char* kNoRows = "Query returned no rows";

std::string identity_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("no folder " + path.string());
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

std::vector<std::string> labels(const std::vector<ProjectRow>& rows) {
  std::vector<std::string> out;
  for (const ProjectRow& row : rows) out.push_back(row.label);
  return out;
}

// Leaves the scope's lock poisoned, as a holder that failed inside would.
void poison(ProjectScope& scope) {
  try {
    auto held = scope.lock();
    throw std::runtime_error("failed while holding the scope");
  } catch (const std::runtime_error&) {
  }
}

class ProjectResolution : public test::ChatStoreTest {
 protected:
  // A real folder below the test's folder, added as a project of the workspace.
  std::string add(const std::string& folder, const std::string& label, const std::string& workspace = kWorkspace) {
    const fs::path path = base_ / folder;
    fs::create_directories(path);
    auto db = connection().lock();
    if (!db) throw std::runtime_error(db.error());
    return test::must(add_project_row(**db, workspace, label, path.string(), identity_of(path)));
  }
  void remove(const std::string& id) {
    auto db = connection().lock();
    if (!db) throw std::runtime_error(db.error());
    test::must(remove_project_row(**db, kWorkspace, id));
  }
  void select(const std::string& chat, std::optional<std::string> project) {
    auto db = connection().lock();
    if (!db) throw std::runtime_error(db.error());
    test::must(select_chat_project(**db, kWorkspace, chat, project));
  }
  std::shared_ptr<ProjectScope> scope_of(const std::string& chat) {
    return test::must(chat_project_scope(connection(), kWorkspace, chat));
  }
  std::vector<ProjectRow> projects_of(const std::shared_ptr<ProjectScope>& scope) {
    auto locked = scope->lock();
    if (!locked) throw std::runtime_error(locked.error());
    return (*locked)->projects;
  }
  Result<std::size_t> resolve(std::vector<ProjectRow> projects, const Json& arguments) {
    auto db = connection().lock();
    if (!db) throw std::runtime_error(db.error());
    return resolve_project_argument(projects, **db, kWorkspace, arguments);
  }

  fs::path base_ = fs::canonical(test::make_temp_dir("projects"));
};

TEST_F(ProjectResolution, AScopeIsTheLegacyFolderElseTheBoundProjectElseEveryProject) {
  const std::string chat = create_id();
  EXPECT_EQ(scope_of(chat), nullptr) << "no projects in the workspace";
  EXPECT_EQ(test::error_of(chat_project_scope(connection(), kWorkspace, "no-such-chat")), kChatMissing);

  const std::string physics = add("physics", "物理");
  add("b-notes", "notes");
  add("a-notes", "Notes");
  add("docs", "Docs");
  add("other-workspace", "其他", kOtherWorkspace);

  auto all = scope_of(chat);
  ASSERT_NE(all, nullptr);
  {
    auto locked = all->lock();
    ASSERT_TRUE(locked.has_value());
    EXPECT_TRUE((*locked)->all_projects);
    EXPECT_EQ(labels((*locked)->projects), (std::vector<std::string>{"Docs", "Notes", "notes", "物理"}))
        << "by label without ASCII case, then by path";
    EXPECT_EQ((*locked)->folders.size(), 4u);
  }

  select(chat, physics);
  auto bound = scope_of(chat);
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(labels(projects_of(bound)), std::vector<std::string>{"物理"});
  EXPECT_FALSE((*bound->lock())->all_projects);

  // A legacy folder wins over the binding.
  exec("INSERT INTO local_agent_folders VALUES('" + std::string(kWorkspace) + "','" + chat + "','" + base_.string() +
       "/legacy','旧文件夹','1:2','g1')");
  auto legacy = scope_of(chat);
  ASSERT_NE(legacy, nullptr);
  const auto legacy_rows = projects_of(legacy);
  ASSERT_EQ(legacy_rows.size(), 1u);
  EXPECT_EQ(legacy_rows[0].id, std::nullopt);
  EXPECT_EQ(legacy_rows[0].label, "旧文件夹");
  EXPECT_FALSE((*legacy->lock())->all_projects);

  // Any select ends the legacy folder; a bound project since removed leaves no scope.
  select(chat, physics);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM local_agent_folders"), std::vector<std::string>{"0"});
  remove(physics);
  EXPECT_EQ(scope_of(chat), nullptr);
}

TEST_F(ProjectResolution, TheProjectArgumentPicksByIdThenByUniqueLabel) {
  const std::string first = add("one", "notes");
  const std::string second = add("two", "notes");
  const std::string docs = add("docs", "Docs");
  // A project labelled with another project's id: the id wins.
  const std::string tricky = add("tricky", docs);
  const std::string chat = create_id();
  const auto projects = projects_of(scope_of(chat));
  const auto index_of = [&](const std::string& id) {
    for (std::size_t i = 0; i < projects.size(); ++i) {
      if (projects[i].id == id) return i;
    }
    throw std::runtime_error("no project " + id);
  };

  struct Case {
    const char* name;
    Json arguments;
    std::variant<std::string, const char*> expected;  // a project id, or the error text
  };
  const std::vector<Case> cases = {
      {"by id", Json{{"project", first}}, first},
      {"by the other id", Json{{"project", second}}, second},
      {"by a unique label", Json{{"project", "Docs"}}, docs},
      {"an id that is also a label", Json{{"project", docs}}, docs},
      {"a label two projects share", Json{{"project", "notes"}}, kLabelAmbiguous},
      {"labels are compared byte for byte", Json{{"project", "docs"}}, kNotInChat},
      {"nothing of the scope", Json{{"project", "elsewhere"}}, kNotInChat},
      {"not a string", Json{{"project", 7}}, kNameTheProject},
      {"null", Json{{"project", nullptr}}, kNameTheProject},
      {"no member with four projects", Json::object(), kNameTheProject},
      {"arguments that are not an object", Json::array({"project"}), kNameTheProject},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto picked = resolve(projects, row.arguments);
    if (const auto* id = std::get_if<std::string>(&row.expected)) {
      ASSERT_TRUE(picked.has_value()) << picked.error();
      EXPECT_EQ(*picked, index_of(*id));
    } else {
      EXPECT_EQ(test::error_of(picked), std::get<const char*>(row.expected));
    }
  }
  (void)tricky;
  EXPECT_EQ(test::error_of(resolve({}, Json{{"project", first}})), kNotInChat);

  // One project needs no argument; one removed or re-added since the scope was read is gone.
  const std::vector<ProjectRow> only = {projects[index_of(first)]};
  EXPECT_EQ(resolve(only, Json::object()).value_or(99), 0u);
  remove(first);
  EXPECT_EQ(test::error_of(resolve(only, Json::object())), kProjectGone);
  exec("UPDATE local_agent_projects SET identity='9:9' WHERE id='" + second + "'");
  EXPECT_EQ(test::error_of(resolve(projects, Json{{"project", second}})), kProjectGone);
  // A legacy folder has no row to re-check.
  const std::vector<ProjectRow> legacy = {ProjectRow{std::nullopt, "/nowhere", "1:2", "旧文件夹"}};
  EXPECT_EQ(resolve(legacy, Json::object()).value_or(99), 0u);
}

TEST_F(ProjectResolution, OpeningAChatProjectChecksTheFolderToo) {
  const std::string id = add("work", "work");
  auto projects = projects_of(scope_of(create_id()));
  auto opened = open_chat_project(projects, connection(), kWorkspace, Json::object());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->id, id);
  EXPECT_EQ(opened->path, (base_ / "work").string());
  EXPECT_TRUE(opened->folder.read_map.empty());

  fs::rename(base_ / "work", base_ / "work.moved");
  fs::create_directories(base_ / "work");
  EXPECT_EQ(test::error_of(open_chat_project(projects, connection(), kWorkspace, Json::object())), kMoved);
}

// Rows stored before identities took the file system's id hold the device number (as add()
// stores them here): such a project opens while that number holds, keeps its id and is
// stored anew, and scopes read before that still open it.
TEST_F(ProjectResolution, AProjectStoredWithItsDeviceNumberKeepsItsIdAndIsStoredAnew) {
  const fs::path work = base_ / "work";
  fs::create_directories(work);
  const auto renewed = test::file_system_identity(work);
  if (!renewed) GTEST_SKIP() << "the file system of " << work << " reports no id";
  const std::string id = add("work", "work");
  const std::string earlier = test::device_identity(work);
  ASSERT_EQ(rows("SELECT identity FROM local_agent_projects"), std::vector<std::string>{earlier});
  const std::string chat = create_id();
  auto by_tool = scope_of(chat);
  auto by_open = scope_of(chat);
  auto read_before_tool = scope_of(chat);
  auto read_before_open = scope_of(chat);
  auto stored = [&] { return rows("SELECT id||' '||identity FROM local_agent_projects"); };

  // A folder tool's first opening in a turn.
  {
    auto locked = by_tool->lock();
    ASSERT_TRUE(locked.has_value());
    auto listed = run_folder_tool(**locked, connection(), kWorkspace, FolderTool::list_directory, Json::object());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ((*listed)["projectId"], id);
    EXPECT_EQ((*locked)->projects[0].identity, *renewed);
  }
  EXPECT_EQ(stored(), std::vector<std::string>{id + " " + *renewed});

  // The opening of a chat's project (turn context, terminal, visual design).
  exec("UPDATE local_agent_projects SET identity='" + earlier + "'");
  {
    auto locked = by_open->lock();
    ASSERT_TRUE(locked.has_value());
    auto opened = open_chat_project((*locked)->projects, connection(), kWorkspace, Json::object());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->id, id);
    EXPECT_EQ((*locked)->projects[0].identity, *renewed);
  }
  EXPECT_EQ(stored(), std::vector<std::string>{id + " " + *renewed});

  // Scopes read while the row held the earlier form.
  {
    auto locked = read_before_tool->lock();
    ASSERT_TRUE(locked.has_value());
    auto listed = run_folder_tool(**locked, connection(), kWorkspace, FolderTool::list_directory, Json::object());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ((*locked)->projects[0].identity, *renewed);
  }
  {
    auto locked = read_before_open->lock();
    ASSERT_TRUE(locked.has_value());
    auto opened = open_chat_project((*locked)->projects, connection(), kWorkspace, Json::object());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->id, id);
  }
  EXPECT_EQ(stored(), std::vector<std::string>{id + " " + *renewed});
  EXPECT_EQ(projects_of(scope_of(chat))[0].identity, *renewed);

  // Another device number in the earlier form is another folder.
  struct stat info {};
  ASSERT_EQ(::stat(work.c_str(), &info), 0);
  exec("UPDATE local_agent_projects SET identity='" + std::to_string(info.st_dev + 1) + ":" +
       std::to_string(info.st_ino) + "'");
  auto moved_scope = scope_of(chat);
  auto locked = moved_scope->lock();
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(test::error_of(open_chat_project((*locked)->projects, connection(), kWorkspace, Json::object())), kMoved);
}

// Two projects of one folder identity come from block copies of a file system, seen at once
// on two devices. Here the further project's path is a link to the first project's folder,
// as when the copy is gone and its path now reaches the original: the further project must
// not take that folder, by a chat's opening nor by a folder tool, until the first project's
// path no longer reaches it.
TEST_F(ProjectResolution, AFurtherProjectOfAnIdentityNeverOpensTheFolderTheFirstOneReaches) {
  const fs::path work = base_ / "work";
  fs::create_directories(work);
  test::write_file(work / "which.txt", "original");
  fs::create_directory_symlink(work, base_ / "copy");
  const std::string identity = test::file_system_identity(work).value_or(test::device_identity(work));
  const std::string first = new_uuid_text();
  const std::string further = new_uuid_text();
  exec("INSERT INTO local_agent_projects(workspace_id,id,label,path,identity) VALUES('" + std::string(kWorkspace) +
       "','" + first + "','work','" + work.string() + "','" + identity + "'),('" + std::string(kWorkspace) + "','" +
       further + "','copy','" + (base_ / "copy").string() + "','" + identity + ":" + further + "')");
  const std::string chat_first = create_id();
  const std::string chat_further = create_id();
  select(chat_first, first);
  select(chat_further, further);
  auto open_for = [&](const std::string& chat) {
    auto scope = scope_of(chat);
    auto locked = scope->lock();
    if (!locked) throw std::runtime_error(locked.error());
    return open_chat_project((*locked)->projects, connection(), kWorkspace, Json::object());
  };
  auto list_for = [&](const std::string& chat) {
    auto scope = scope_of(chat);
    auto locked = scope->lock();
    if (!locked) throw std::runtime_error(locked.error());
    return run_folder_tool(**locked, connection(), kWorkspace, FolderTool::list_directory, Json::object());
  };

  EXPECT_EQ(test::error_of(open_for(chat_further)), kMoved);
  EXPECT_EQ(test::error_of(list_for(chat_further)), kMoved);
  auto opened = open_for(chat_first);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(read_text_in_folder(opened->folder.root.get(), "which.txt", 100).value_or(""), "original");
  EXPECT_TRUE(list_for(chat_first).has_value());

  exec("UPDATE local_agent_projects SET path='" + (base_ / "gone").string() + "' WHERE id='" + first + "'");
  auto taken = open_for(chat_further);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(taken->id, further);
  EXPECT_EQ(read_text_in_folder(taken->folder.root.get(), "which.txt", 100).value_or(""), "original");
  EXPECT_EQ(test::error_of(open_for(chat_first)), kMoved);
}

TEST_F(ProjectResolution, ATerminalStartsInTheNamedOrOnlyProjectElseInTheProfileFolder) {
  const fs::path home = test::make_temp_dir("home");
  test::ScopedEnv home_env("HOME", home.string());
  const std::string chat = create_id();
  const Json none = Json::object();
  const Json named_docs = Json{{"project", "docs"}};

  // No scope at all.
  EXPECT_EQ(project_argument_path(nullptr, *store_, kWorkspace, none).value_or(""), home);
  EXPECT_EQ(test::error_of(project_argument_path(nullptr, *store_, kWorkspace, named_docs)), kNoSuchProject);

  // All-projects mode: the profile folder unless a project is named.
  const std::string docs = add("docs", "docs");
  add("code", "code");
  auto all = scope_of(chat);
  EXPECT_EQ(project_argument_path(all, *store_, kWorkspace, none).value_or(""), home);
  EXPECT_EQ(project_argument_path(all, *store_, kWorkspace, named_docs).value_or(""), base_ / "docs");
  EXPECT_EQ(test::error_of(project_argument_path(all, *store_, kWorkspace, Json{{"project", "x"}})), kNotInChat);

  // A bound chat: its project, checked on disk.
  select(chat, docs);
  auto bound = scope_of(chat);
  EXPECT_EQ(project_argument_path(bound, *store_, kWorkspace, none).value_or(""), base_ / "docs");
  fs::rename(base_ / "docs", base_ / "docs.moved");
  EXPECT_EQ(test::error_of(project_argument_path(bound, *store_, kWorkspace, none)), kMoved);

  poison(*bound);
  EXPECT_EQ(test::error_of(project_argument_path(bound, *store_, kWorkspace, none)), kScopeUnavailable);
}

TEST_F(ProjectResolution, WithoutHomeTheProfileFolderComesFromThePasswordDatabase) {
  test::ScopedEnv home_env("HOME", std::nullopt);
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(project_argument_path(nullptr, *store_, kWorkspace, Json::object()).value_or(""), entry->pw_dir);
}

TEST_F(ProjectResolution, AVisualDesignBelongsToTheNamedOrBoundProjectElseToTheChat) {
  const std::string chat = create_id();
  const Json none = Json::object();
  const ProjectOwner the_chat{"local_agent_chats", chat};
  EXPECT_EQ(resolve_tool_project(connection(), kWorkspace, chat, nullptr, none).value_or(ProjectOwner{}), the_chat);
  EXPECT_EQ(test::error_of(resolve_tool_project(connection(), kWorkspace, chat, nullptr, Json{{"project", "x"}})),
            kNotAuthorised);
  EXPECT_EQ(test::error_of(resolve_tool_project(connection(), kWorkspace, "no-such-chat", nullptr, none)), kNoRows);

  const std::string docs = add("docs", "docs");
  add("code", "code");
  auto all = scope_of(chat);
  EXPECT_EQ(resolve_tool_project(connection(), kWorkspace, chat, all, Json{{"project", "docs"}}).value_or(ProjectOwner{}),
            (ProjectOwner{"local_agent_projects", docs}));
  EXPECT_EQ(resolve_tool_project(connection(), kWorkspace, chat, all, none).value_or(ProjectOwner{}), the_chat);

  select(chat, docs);
  remove(docs);
  // Without a "project" member the binding alone decides, removed project or not.
  EXPECT_EQ(resolve_tool_project(connection(), kWorkspace, chat, all, none).value_or(ProjectOwner{}),
            (ProjectOwner{"local_agent_projects", docs}));
  EXPECT_EQ(test::error_of(resolve_tool_project(connection(), kWorkspace, chat, all, Json{{"project", "docs"}})),
            kProjectGone);

  // A legacy folder named by its label belongs to the chat.
  const fs::path legacy = base_ / "legacy";
  fs::create_directories(legacy);
  exec("INSERT INTO local_agent_folders VALUES('" + std::string(kWorkspace) + "','" + chat + "','" + legacy.string() +
       "','旧文件夹','" + identity_of(legacy) + "','g1')");
  auto legacy_scope = scope_of(chat);
  EXPECT_EQ(resolve_tool_project(connection(), kWorkspace, chat, legacy_scope, Json{{"project", "旧文件夹"}})
                .value_or(ProjectOwner{}),
            the_chat);
  poison(*legacy_scope);
  EXPECT_EQ(test::error_of(resolve_tool_project(connection(), kWorkspace, chat, legacy_scope, Json{{"project", "x"}})),
            kScopeUnavailable);
}

}  // namespace
}  // namespace quarvel
