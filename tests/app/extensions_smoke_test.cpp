// The page's extensions view in the real application: signed in with the demo learner, it
// adds an MCP server of the stand-in through local_agent_add_mcp (the bridge, the session
// gate, the connection test), shows the core's refusal of an address on another computer as
// it came, and leaves a screenshot. A second test works with skills through the view (save,
// install from the stand-in library, view, remove) and picks a server and skills for a
// message in the composer's "＋" menu, which the turn then tells the model.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/page_app.hpp"
#include "services/mcp_server.hpp"
#include "services/model_gateway.hpp"
#include "services/skill_library_host.hpp"
#include "store/sqlite.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

class ExtensionsApp : public test::PageApp {
 protected:
  ExtensionsApp() : PageApp("extensions_page.js") {
    mcp_.add_server({.name = "demo", .event_stream = true});
    if (!mcp_.start()) throw std::runtime_error("cannot bind a loopback port");
  }

  fake::McpStandIn mcp_;
};

TEST_F(ExtensionsApp, DISABLED_InKeyringAddsAnMcpServerThroughThePage) {
  const auto snapshot = test::make_temp_dir("snapshot") / "extensions.png";
  auto app = launch(mcp_.url("demo"), {{"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  const auto reported = page_results(*app);
  ASSERT_TRUE(reported);
  const Json& results = *reported;
  EXPECT_EQ(results["heading"], "扩展");
  EXPECT_TRUE(results["afterChats"].get<bool>());
  EXPECT_EQ(results["added"], (Json{{"text", "已添加 MCP 服务“演示工具”"}, {"isError", false}}));
  EXPECT_TRUE(results["cleared"].get<bool>());
  EXPECT_EQ(results["refused"], (Json{{"text", "请使用 HTTPS 或本机 HTTP 地址，地址中不能包含凭据、查询参数或片段"},
                                      {"isError", true}}));

  // One listing session reached the server; the server is stored for workspace w1.
  std::vector<std::string> sent;
  for (const auto& request : mcp_.requests("demo")) sent.push_back(request.method == "POST" ? request.rpc_method : request.method);
  EXPECT_EQ(sent, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "DELETE"}));
  auto db = SqliteDb::open(demo_account_database());
  ASSERT_TRUE(db.has_value()) << db.error();
  auto row = db->prepare("SELECT name, endpoint FROM local_mcp_servers WHERE workspace_id='w1'");
  ASSERT_TRUE(row.has_value()) << row.error();
  ASSERT_EQ(row->step(), true);
  EXPECT_EQ(row->column_text(0), "演示工具");
  EXPECT_EQ(row->column_text(1), mcp_.url("demo"));
  EXPECT_EQ(row->step(), false);

  keep_snapshot(*app, snapshot, "extensions.png", "the extensions view");
  end(*app);
}

TEST(ExtensionsSmoke, AddsAnMcpServerThroughThePage) {
  test::run_page_test_in_keyring("ExtensionsApp.DISABLED_InKeyringAddsAnMcpServerThroughThePage");
}

class SkillsApp : public test::PageApp {
 protected:
  SkillsApp() : PageApp("skills_page.js") {
    mcp_.add_server({.name = "demo", .event_stream = true});
    library_ = fake::add_skill_library_host(library_host_);
    if (!mcp_.start() || !library_host_.start()) throw std::runtime_error("cannot bind a loopback port");
  }
  ~SkillsApp() override {
    library_host_.stop();
    mcp_.stop();
  }

  fake::McpStandIn mcp_;
  fake::ServiceHost library_host_;
  std::shared_ptr<fake::FileHost> library_;
};

TEST_F(SkillsApp, DISABLED_InKeyringManagesSkillsAndPicksThemForAMessage) {
  const auto snapshot = test::make_temp_dir("snapshot") / "skills.png";
  auto app = launch(mcp_.url("demo"), {{"QUARVEL_TEST_SNAPSHOT", snapshot.string()},
                                       {"QUARVEL_SKILL_LIBRARY_BASE", library_host_.base_url() + "skill-library/"},
                                       {"QUARVEL_TEST_DIALOGS", R"([{"kind":"confirm","answer":true}])"}});
  const auto reported = page_results(*app);
  ASSERT_TRUE(reported);
  const Json& results = *reported;
  const Json builtins = {"builtin:slides", "builtin:visual", "builtin:word", "builtin:review", "builtin:tutor"};
  const Json library = {"library:academic", "library:keynote", "library:thesis", "library:report", "library:flashcards",
                        "library:feynman"};
  EXPECT_EQ(results["firstStatus"], "0 个个人技能，0 个 MCP 服务，6 个资料库技能可安装");
  EXPECT_EQ(results["firstSkills"], builtins);
  EXPECT_EQ(results["firstLibrary"], library);
  EXPECT_EQ(results["noServers"], "还没有 MCP 服务");
  EXPECT_EQ(results["saved"], "已保存个人技能“essay-review”");
  EXPECT_EQ(results["refused"], "同名技能已存在，或已达 48 项上限");
  EXPECT_EQ(results["installed"], "已安装“复习卡”");
  EXPECT_EQ(results["installedBadge"], "资料库");
  EXPECT_EQ(results["libraryAfterInstall"],
            (Json{"library:academic", "library:keynote", "library:thesis", "library:report", "library:feynman"}));
  EXPECT_EQ(results["viewTitle"], "复习卡");
  EXPECT_EQ(results["viewText"], "根据已学材料制作单点提取卡，支持导出 TSV。\n\n试试这样提问\n从今天的笔记提取复习卡，每张只问一件事。");
  EXPECT_EQ(results["removed"], "已移除“复习卡”");
  EXPECT_EQ(results["libraryAfterRemoval"], library);
  EXPECT_EQ(results["servers"], (Json{"演示工具"}));
  EXPECT_EQ(results["menuServers"], (Json{"不指定", "演示工具"}));
  Json skills = {"essay-review", "library:feynman"};
  for (const Json& id : builtins) skills.push_back(id);
  EXPECT_EQ(results["menuSkills"], skills);
  EXPECT_EQ(results["picked"], "本条消息使用 MCP 服务：演示工具 · 技能：essay-review、费曼讲解");
  EXPECT_EQ(results["note"], "") << results.dump(2);
  EXPECT_EQ(results["pickedAfter"], "");
  EXPECT_TRUE(results["menuClosed"].get<bool>());

  // Both library files came from the stand-in library; the message's picks reached the model.
  std::vector<std::string> fetched;
  for (const auto& request : library_->requests()) fetched.push_back(request.name);
  EXPECT_EQ(fetched, (std::vector<std::string>{"flashcards.md", "feynman.md"}));
  const auto calls = gateway_->requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].body.find(R"(本条消息点选了个人技能 [\"essay-review\",\"library:feynman\"]。)"), std::string::npos)
      << calls[0].body;
  EXPECT_NE(calls[0].body.find("本条消息指定 MCP 服务 \\\""), std::string::npos) << calls[0].body;

  keep_snapshot(*app, snapshot, "skills.png", "the skills and the \"＋\" menu");
  end(*app);
}

TEST(ExtensionsSmoke, ManagesSkillsAndPicksThemForAMessage) {
  test::run_page_test_in_keyring("SkillsApp.DISABLED_InKeyringManagesSkillsAndPicksThemForAMessage");
}

}  // namespace
}  // namespace quarvel
