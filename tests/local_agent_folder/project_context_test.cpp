// The project context a turn starts with, over a real account database and real folders:
// which rule file is taken, which skill folders count, and when there is no context.
#include "local_agent_folder/project_context.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "local_agent_folder/folder_fixture.hpp"
#include "local_agent_store/chat_projects.hpp"
#include "local_agent_store/chat_store_fixture.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Each test has its own chat id and a canonical temporary base folder; project folders live below
// it.
class ProjectContext : public test::ChatStoreTest {
 protected:
  ProjectContext() { chat_ = create_id(); }

  // Stores the folder as a project labelled with its name and returns the row id; the identity is
  // device and inode joined by a colon, e.g. 2049:12.
  std::string add(const std::string& folder) {
    const fs::path path = base_ / folder;
    fs::create_directories(path);
    struct stat info {};
    ::stat(path.c_str(), &info);
    // A failed lock throws its error text, so the test stops at once.
    auto db = connection().lock();
    if (!db) throw std::runtime_error(db.error());
    return test::must(add_project_row(**db, kWorkspace, folder, path.string(),
                                      std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)));
  }
  // The chat's one project, "work".
  void bind_work() {
    // Binding takes the chat out of all-projects mode, in which no context is read.
    const std::string id = add("work");
    auto db = connection().lock();
    if (!db) throw std::runtime_error(db.error());
    test::must(select_chat_project(**db, kWorkspace, chat_, id));
  }
  void write(const std::string& relative, const std::string& bytes) {
    const fs::path path = base_ / "work" / relative;
    fs::create_directories(path.parent_path());
    test::write_file(path, bytes);
  }
  void skill(const std::string& folder, const std::string& name) {
    write(folder + "/" + name + "/SKILL.md", "# " + name);
  }
  TurnProjects load() { return test::must(load_project_context(connection(), kWorkspace, chat_)); }

  fs::path base_ = fs::canonical(test::make_temp_dir("project-context"));
  std::string chat_;
};

TEST_F(ProjectContext, AgentsMdWinsUnlessItCannotBeRead) {
  bind_work();
  write("AGENTS.md", "用中文回答");
  write("CLAUDE.md", "answer in English");
  const TurnProjects both = load();
  ASSERT_NE(both.scope, nullptr);
  ASSERT_TRUE(both.context.has_value());
  // With both rule files readable, only AGENTS.md appears, and having no skill folders gives an
  // empty list.
  EXPECT_EQ(both.context->dump(), R"({"rule":{"file":"AGENTS.md","instructions":"用中文回答"},"skills":[]})");

  struct Case {
    const char* name;
    std::string agents;
  };
  // Each case makes AGENTS.md unusable, either one byte over 65,536 or not valid UTF-8, so
  // CLAUDE.md is taken instead.
  const std::vector<Case> cases = {
      {"65,537 bytes", std::string(65537, 'a')},
      {"Latin-1", "r\xe9gles"},
  };
  for (const Case& c : cases) {
    write("AGENTS.md", c.agents);
    EXPECT_EQ(load().context->dump(), R"({"rule":{"file":"CLAUDE.md","instructions":"answer in English"},"skills":[]})")
        << c.name;
  }
  // Exactly 65,536 bytes is still accepted, so the limit is inclusive.
  write("AGENTS.md", std::string(65536, 'a'));
  EXPECT_EQ((*load().context)["rule"]["file"], "AGENTS.md") << "64 KiB exactly";

  fs::remove(base_ / "work" / "AGENTS.md");
  // AGENTS.md becomes a link to CLAUDE.md; the link is skipped and CLAUDE.md itself gives the
  // rule.
  fs::create_symlink(base_ / "work" / "CLAUDE.md", base_ / "work" / "AGENTS.md");
  EXPECT_EQ((*load().context)["rule"]["file"], "CLAUDE.md") << "a link is never read";
}

TEST_F(ProjectContext, SkillsAreFoldersWithASkillFile) {
  bind_work();
  skill(".tvq/skills", "review");
  // Left out of the expected list: the dot-named folder, a folder without SKILL.md, a plain file
  // and a 101-character name.
  skill(".tvq/skills", ".hidden");
  write(".tvq/skills/empty/notes.md", "no skill file");
  write(".tvq/skills/plain.md", "a file");
  skill(".tvq/skills", std::string(101, 'n'));
  skill(".agents/skills", "plan");
  const TurnProjects loaded = load();
  ASSERT_TRUE(loaded.context.has_value());
  // Skills keep folder order, with .tvq/skills before .agents/skills, and paths are relative to
  // the project folder.
  EXPECT_EQ(loaded.context->dump(), R"({"rule":null,"skills":[{"name":"review","path":".tvq/skills/review/SKILL.md"},)"
                                    R"({"name":"plan","path":".agents/skills/plan/SKILL.md"}]})");
}

TEST_F(ProjectContext, ThirtyTwoSkillsInTheFirstFolderLeaveTheSecondUnread) {
  bind_work();
  // Names run from s00 to s31, e.g. i = 7 gives "s07", so all 32 are distinct.
  for (int i = 0; i < 32; ++i) skill(".tvq/skills", "s" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  skill(".agents/skills", "later");
  const Json skills = (*load().context)["skills"];
  ASSERT_EQ(skills.size(), 32u);
  // Thirty-two skills from .tvq/skills fill the list, so nothing from .agents/skills is added.
  for (const Json& found : skills) EXPECT_TRUE(found["path"].get<std::string>().starts_with(".tvq/skills/"));
}

TEST_F(ProjectContext, NoRuleAndNoSkillGiveTheScopeAlone) {
  EXPECT_EQ(load().scope, nullptr) << "a workspace without projects";
  add("one");
  add("two");
  const TurnProjects all = load();
  ASSERT_NE(all.scope, nullptr);
  EXPECT_FALSE(all.context.has_value()) << "all-projects mode reads no project's files";

  bind_work();
  write("README.md", "no rule here");
  // A bound project with no rule file and no skill gives a scope and no context.
  const TurnProjects bare = load();
  ASSERT_NE(bare.scope, nullptr);
  EXPECT_FALSE(bare.context.has_value());

  // After the rename the stored path reaches nothing, so loading fails instead of giving an empty
  // context.
  fs::rename(base_ / "work", base_ / "moved");
  EXPECT_EQ(test::error_of(load_project_context(connection(), kWorkspace, chat_)),
            "工作文件夹已移动、被替换或无法访问，请重新选择。");
}

}  // namespace
}  // namespace quarvel
