// The memory panel and the chat's todo list in the real application: the page's scripts run
// under its policy and reach the memory commands through the bridge, their session gate and
// the account service stand-in's membership check. Signed in with the demo learner, the page
// lists, saves, opens, edits and deletes topics as a person would; the topics land as files in
// the account's memory folder; the todo list the test writes as the agent would shows in the
// opened chat. Leaves a screenshot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/page_app.hpp"
#include "common/hashes.hpp"
#include "local_agent_store/work_state.hpp"
#include "support/agent_connection.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

class MemoryPanelApp : public test::PageApp {
 protected:
  MemoryPanelApp() : PageApp("memory_page.js") {}

  std::unique_ptr<test::Launch> launch(const std::string& mode, test::Environment extra = {}) {
    extra["QUARVEL_TEST_DIALOGS"] = R"([{"kind":"confirm","answer":true}])";
    return PageApp::launch(mode, std::move(extra));
  }

  // The todo list of the workspace's one chat, written to the account's database file the
  // way the agent's todo tool writes it.
  void write_todos(const std::string& workspace) {
    const auto file = demo_account_database();
    auto opened = test::open_agent_connection(file);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    AccountStore agent("agent", *opened, file.parent_path(), "agent");
    auto chat = test::only_chat(*agent.connection, workspace);
    ASSERT_TRUE(chat.has_value()) << chat.error();
    auto saved = save_work_state({Todo{"复习第一章", "completed"}, Todo{"做第二章练习", "in_progress"},
                                  Todo{"整理错题", "pending"}},
                                 agent, workspace, *chat);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  static std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

TEST_F(MemoryPanelApp, DISABLED_InKeyringManagesMemoryThroughThePage) {
  const auto snapshot = test::make_temp_dir("snapshot") / "memory-panel.png";
  auto app = launch("signed-in", {{"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  const auto reported = results_after_opened(*app, [this] { write_todos("w1"); });
  ASSERT_TRUE(reported);
  const Json& results = *reported;
  EXPECT_EQ(results["after"], "extensions") << "the panel follows the extensions view, below the chats";
  EXPECT_FALSE(results["checklistBefore"].get<bool>()) << "a chat without a list shows none";
  EXPECT_EQ(results["checklist"], Json::parse(R"({"heading":"任务清单 1/3","items":[
    {"mark":"✓","text":"复习第一章","status":"已完成"},
    {"mark":"▶","text":"做第二章练习","status":"进行中"},
    {"mark":"○","text":"整理错题","status":"待办"}]})"));

  EXPECT_EQ(results["empty"], "这个工作空间还没有记忆");
  EXPECT_EQ(results["emptyFolder"], "");
  EXPECT_EQ(results["saved"], "已保存“python-goal”");
  EXPECT_EQ(results["savedUser"], "已保存“me”");
  EXPECT_EQ(results["listed"], Json::parse(R"([
    {"name":"me","kind":"用户画像","age":"今天更新","description":"大二学生， 准备期末"},
    {"name":"python-goal","kind":"学习进展","age":"今天更新","description":"每天 30 分钟 Python"}])"))
      << "newest first, ties by name; blanks in the summary run together";
  EXPECT_TRUE(results["folderShown"].get<bool>());
  EXPECT_EQ(results["opened"], Json::parse(R"({"title":"编辑“python-goal”","kind":"learning",
    "description":"每天 30 分钟 Python","content":"已学完列表和字典。\n下一步：文件读写。"})"));
  EXPECT_EQ(results["updated"], "已更新“python-goal”");
  EXPECT_EQ(results["refused"], "记忆名称只能用小写字母、数字和连字符，最长 48 个字符");
  EXPECT_TRUE(results["refusedIsError"].get<bool>());
  EXPECT_EQ(results["deleted"], "已删除“me”");
  EXPECT_EQ(results["added"], "已保存“english-words”");
  ASSERT_EQ(results["final"].size(), 2u) << results["final"].dump();

  // What the page saved is the account's memory folder on disk.
  const fs::path folder = demo_account_database().parent_path() / sha256_hex("w1") / "agent-memory";
  EXPECT_EQ(file_text(folder / "python-goal.md"),
            "---\nname: python-goal\ntype: learning\ndescription: 每天 45 分钟 Python\n---\n\n"
            "已学完列表和字典。\n下一步：文件读写。\n已会用 with open。\n");
  EXPECT_FALSE(fs::exists(folder / "me.md"));
  EXPECT_NE(file_text(folder / "MEMORY.md").find("- [english-words](english-words.md) — 常用词表放在“英语/词表.md”"),
            std::string::npos);
  EXPECT_GT(service_.count("GET", "/workspaces/w1"), 0u);

  keep_snapshot(*app, snapshot, "memory-panel.png", "the memory panel");
  end(*app);
}

TEST(MemoryPanelSmoke, ManagesMemoryThroughThePage) {
  test::run_page_test_in_keyring("MemoryPanelApp.DISABLED_InKeyringManagesMemoryThroughThePage");
}

}  // namespace
}  // namespace quarvel
