// A terminal command's card in the real application: the stand-in model asks for a long
// script, the page shows the card with the shell, the folder, the limit and the whole script,
// and the user declines it; then the workspace's permission switch is turned on. Leaves a
// screenshot of the card.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/page_app.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

class TerminalCardApp : public test::PageApp {
 protected:
  TerminalCardApp() : PageApp("terminal_card_page.js") {}
};

TEST_F(TerminalCardApp, DISABLED_InKeyringShowsTheWholeScriptAndDeclinesIt) {
  const auto snapshot = test::make_temp_dir("snapshot") / "terminal-card.png";
  auto app = launch("card", {{"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  const auto reported = page_results(*app);
  ASSERT_TRUE(reported);
  const Json& results = *reported;

  EXPECT_EQ(results["switchBefore"], false);
  EXPECT_EQ(results["title"], "运行本机命令");
  EXPECT_EQ(results["message"], "命令将在这台电脑上以当前用户的权限运行。");
  EXPECT_EQ(results["rows"], (Json{"程序=bash", "起始目录=" + std::string(std::getenv("HOME")), "时限=90 秒"}))
      << results.dump(2);
  EXPECT_EQ(results["scriptShown"], true);
  EXPECT_EQ(results["tools"], (Json{"exec_command · failed"})) << results.dump(2);
  EXPECT_EQ(results["switchAfter"], true);
  EXPECT_EQ(results["status"], "本机命令将直接运行，不再逐条确认");
  keep_snapshot(*app, snapshot, "terminal-card.png", "the terminal command's card");
  end(*app);
}

TEST(TerminalCardSmoke, ShowsTheWholeScriptAndDeclinesIt) {
  test::run_page_test_in_keyring("TerminalCardApp.DISABLED_InKeyringShowsTheWholeScriptAndDeclinesIt");
}

}  // namespace
}  // namespace quarvel
