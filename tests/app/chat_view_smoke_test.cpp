// The page's chat view in the real application: its script runs under the page's policy,
// and its call reaches the chat commands through the bridge and their session gate.
#include <gtest/gtest.h>

#include <csignal>

#include "app/app_launch.hpp"

namespace quarvel {
namespace {

TEST(ChatViewSmoke, AsksTheCoreAndShowsItsAnswerWithoutASession) {
  test::XvfbDisplay display;
  ASSERT_TRUE(display.started()) << "Xvfb did not start";
  test::Launch app(display, "chat-view",
                   {{"QUARVEL_TEST_PAGE_SCRIPT", test::app_fixture("chat_view_page.js").string()}});
  ASSERT_TRUE(app.process().started());
  auto shown = app.report().wait_for(
      [](const Json& line) { return line.contains("page") && line["page"].contains("chatView"); }, test::kStartLimit);
  ASSERT_TRUE(shown) << app.diagnostics();
  const Json& view = (*shown)["page"]["chatView"];
  ASSERT_FALSE(view.contains("error")) << view.dump(2) << app.diagnostics();
  EXPECT_EQ(view["heading"], "本机对话");
  EXPECT_TRUE(view["afterStartup"].get<bool>());
  EXPECT_EQ(view["status"], "请先登录，再查看对话。");
  EXPECT_TRUE(view["statusIsError"].get<bool>());
  EXPECT_EQ(view["chats"], 0);

  app.process().send_signal(SIGTERM);
  EXPECT_EQ(app.process().wait_exit(test::kExitLimit), 0) << app.diagnostics();
}

}  // namespace
}  // namespace quarvel
