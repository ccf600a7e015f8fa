// A scheduled prompt in the real application: the test gives a chat that the page opened a
// schedule due a moment later (as the schedule tool would after its card), the page's next
// listing starts the workspace's runner, the runner answers it through the stand-in gateway,
// and the window event alone brings the answer into the open chat. Leaves a screenshot.
#include <gtest/gtest.h>

#include "app/page_app.hpp"
#include "common/clock.hpp"
#include "common/ids.hpp"
#include "local_agent_store/schedules.hpp"
#include "support/agent_connection.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

class ScheduledChatApp : public test::PageApp {
 protected:
  ScheduledChatApp() : PageApp("scheduled_chat_page.js") {}

  // The page's one chat of workspace w1 gets a single-run schedule due in 1.5 s and, so the
  // page sees the change in its list, a new title.
  void schedule_the_chat() {
    auto opened = test::open_agent_connection(demo_account_database());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    AccountConnection& agent = **opened;
    auto only = test::only_chat(agent, "w1");
    ASSERT_TRUE(only.has_value()) << only.error();
    const std::string chat = *only;
    const auto due = static_cast<std::int64_t>(now_unix_ms()) + 1500;
    auto added = insert_schedule(agent, "w1", chat, new_uuid_text(), "用三句话复习今天的单词", due, 0);
    ASSERT_TRUE(added.has_value() && *added) << (added ? "" : added.error());
    auto db = agent.lock();
    ASSERT_TRUE(db.has_value());
    auto renamed = (*db)->run("UPDATE local_agent_chats SET title='每日英语 · 已安排',revision=revision+1 WHERE id=?1",
                              {std::string_view(chat)});
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
  }
};

TEST_F(ScheduledChatApp, DISABLED_InKeyringShowsAScheduledAnswerWhenItArrives) {
  const auto snapshot = test::make_temp_dir("snapshot") / "scheduled-chat.png";
  auto app = launch("signed-in", {{"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  ASSERT_TRUE(app->process().started());
  auto opened = app->report().wait_for(
      [](const Json& line) { return line.contains("page") && line["page"].contains("opened"); }, test::kStartLimit);
  ASSERT_TRUE(opened) << app->diagnostics();
  schedule_the_chat();
  if (HasFatalFailure()) {
    end(*app);
    return;
  }
  const auto reported = page_results(*app);
  ASSERT_TRUE(reported);
  const Json& results = *reported;
  EXPECT_TRUE(results["emptyBefore"].get<bool>()) << "the answer must come after the page last read the chat";
  EXPECT_EQ(results["messages"], Json::parse(R"([
    {"role":"user","content":"定时任务 · 用三句话复习今天的单词","state":null},
    {"role":"assistant","content":"好的，这是模拟网关的回答。","state":null}
  ])")) << results["messages"].dump(2);
  ASSERT_EQ(results["events"].size(), 1u) << results["events"].dump();
  EXPECT_EQ(results["events"][0]["workspaceId"], "w1");
  EXPECT_EQ(results["detailTitle"], "每日英语 · 已安排");
  ASSERT_EQ(gateway_->requests().size(), 1u);
  EXPECT_EQ(Json::parse(gateway_->requests()[0].body)["messages"][1]["content"], "用三句话复习今天的单词");

  keep_snapshot(*app, snapshot, "scheduled-chat.png", "a chat answered on schedule");
  end(*app);
}

TEST(ScheduledChatSmoke, ShowsAScheduledAnswerWhenItArrives) {
  test::run_page_test_in_keyring("ScheduledChatApp.DISABLED_InKeyringShowsAScheduledAnswerWhenItArrives");
}

}  // namespace
}  // namespace quarvel
