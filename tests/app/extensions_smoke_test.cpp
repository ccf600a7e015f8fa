// The page's extensions view in the real application: signed in with the demo learner, it
// adds an MCP server of the stand-in through local_agent_add_mcp (the bridge, the session
// gate, the connection test), shows the core's refusal of an address on another computer as
// it came, and leaves a screenshot.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/page_app.hpp"
#include "services/mcp_server.hpp"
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

}  // namespace
}  // namespace quarvel
