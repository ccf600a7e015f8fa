// The page's chat view in the real application: its script runs under the page's policy
// and reaches the chat commands through the bridge, their session gate and the account
// service stand-in's membership check. Signed in with the demo learner, it lists, creates,
// renames, deletes and opens chats as a person would, shows the turns the test writes into
// the account's database as the agent's run would, and leaves a screenshot.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/page_app.hpp"
#include "common/clock.hpp"
#include "common/ids.hpp"
#include "local_agent_store/turns.hpp"
#include "support/agent_connection.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

class ChatViewApp : public test::PageApp {
 protected:
  ChatViewApp() : PageApp("chat_view_page.js") {}

  std::unique_ptr<test::Launch> launch(const std::string& mode, test::Environment extra = {}) {
    extra["QUARVEL_TEST_DIALOGS"] = R"([{"kind":"confirm","answer":true}])";
    return PageApp::launch(mode, std::move(extra));
  }

  // Two turns in the workspace's one chat, written to the account's database file the way
  // the agent's run writes them: one with a file, answered with a note the agent wrote, one that
  // failed midway.
  void write_turns(const std::string& workspace) {
    auto opened = test::open_agent_connection(demo_account_database());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    AccountConnection& agent = **opened;
    auto only = test::only_chat(agent, workspace);
    ASSERT_TRUE(only.has_value()) << only.error();
    const std::string chat = *only;
    const Clock& clock = system_clock_source();
    const auto must = [](const Status& done) { ASSERT_TRUE(done.has_value()) << done.error(); };

    const std::string first = new_uuid_text();
    const Json syllabus = Json::parse(
        R"({"id":"5b0c2f7e-8d1a-4c3b-9e2f-1a2b3c4d5e6f","kind":"document","mimeType":"application/pdf",)"
        R"("name":"考试大纲.pdf","size":48128})");
    auto begun = begin_turn(agent, clock, workspace, chat, first, "帮我制定期末复习计划", Json::array({syllabus}));
    ASSERT_TRUE(begun.has_value() && *begun) << (begun ? "" : begun.error());
    must(append_assistant_text(agent, workspace, chat, first, "先复习数学，"));
    must(append_assistant_text(agent, workspace, chat, first, "再复习英语。"));
    must(insert_tool_event(agent, workspace, chat, first,
                           R"({"name":"write_markdown","status":"completed","result":{"id":"0f9e8d7c-6b5a-4c3d-8e1f-2a3b4c5d6e7f",)"
                           R"("kind":"markdown","mimeType":"text/markdown","name":"复习计划.md","size":900}})"));
    must(finish_turn(agent, clock, workspace, chat, first, "completed", std::nullopt));

    const std::string second = new_uuid_text();
    begun = begin_turn(agent, clock, workspace, chat, second, "再加上英语听力", Json::array());
    ASSERT_TRUE(begun.has_value() && *begun) << (begun ? "" : begun.error());
    must(append_assistant_text(agent, workspace, chat, second, "好的，"));
    must(finish_turn(agent, clock, workspace, chat, second, "failed", std::string("模型服务暂时不可用")));
  }

};

TEST_F(ChatViewApp, DISABLED_InKeyringManagesChatsThroughThePage) {
  {
    auto app = launch("signed-out");
    const auto reported = page_results(*app);
    ASSERT_TRUE(reported);
    const Json& results = *reported;
    EXPECT_EQ(results["heading"], "本机对话");
    EXPECT_TRUE(results["afterStartup"].get<bool>());
    EXPECT_EQ(results["status"], "请先登录，再查看对话。");
    EXPECT_TRUE(results["statusIsError"].get<bool>());
    EXPECT_EQ(results["chats"], 0);
    end(*app);
  }

  const auto snapshot = test::make_temp_dir("snapshot") / "chat-view.png";
  auto app = launch("signed-in", {{"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  const auto reported = results_after_opened(*app, [this] { write_turns("w1"); });
  ASSERT_TRUE(reported);
  const Json& results = *reported;
  EXPECT_EQ(results["empty"], "这个工作空间还没有对话");
  EXPECT_EQ(results["created"], (Json{"英语作文", "期末复习"}));
  EXPECT_EQ(results["renamed"], "已重命名为“期末复习计划”");
  EXPECT_EQ(results["afterRename"], (Json{"期末复习计划", "英语作文"}));
  EXPECT_EQ(results["deleted"], "已删除“英语作文”");
  EXPECT_EQ(results["afterDelete"], (Json{"期末复习计划"}));
  EXPECT_TRUE(results["opened"].get<bool>());
  EXPECT_EQ(results["messages"], Json::parse(R"([
    {"role":"user","content":"帮我制定期末复习计划","state":null,"tools":[],"error":null,"files":["考试大纲.pdf 47.0 KB导出"]},
    {"role":"assistant","content":"先复习数学，再复习英语。","state":null,"tools":["write_markdown · completed 复习计划.md 900 B导出"],"error":null,"files":[]},
    {"role":"user","content":"再加上英语听力","state":null,"tools":[],"error":null,"files":[]},
    {"role":"assistant","content":"好的，","state":"失败","tools":[],"error":"模型服务暂时不可用","files":[]}
  ])")) << results["messages"].dump(2);
  // Created, renamed, then two turns that each began and ended: the list shows what opening read.
  EXPECT_EQ(results["listedRevision"], "6");
  // Every chat command passed the membership check of workspace w1.
  EXPECT_GT(service_.count("GET", "/workspaces/w1"), 0u);

  keep_snapshot(*app, snapshot, "chat-view.png", "the chat view");
  end(*app);
}

TEST(ChatViewSmoke, ManagesChatsThroughThePage) {
  test::run_page_test_in_keyring("ChatViewApp.DISABLED_InKeyringManagesChatsThroughThePage");
}

}  // namespace
}  // namespace quarvel
