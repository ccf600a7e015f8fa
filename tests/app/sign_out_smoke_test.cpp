// Signing out in the real application: signed in with the demo learner, the page fills every
// view of the account (a document, a work folder, a chat with its turns, a memory topic, a
// personal skill, the console's answer) and signs out while the agent's answer still streams.
// Nothing of the account may stay on the page for the next person at the computer, also when
// the last account's scheduled chat is announced afterwards; signed in again, the account's
// views come back, the stopped turn stored as far as it was shown. Leaves a screenshot of the
// page after the sign-out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/page_app.hpp"
#include "services/model_gateway.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

class SignOutApp : public test::PageApp {
 protected:
  SignOutApp() : PageApp("sign_out_page.js") {}
};

TEST_F(SignOutApp, DISABLED_InKeyringClearsEveryAccountViewOfThePage) {
  const auto folders = std::filesystem::canonical(test::make_temp_dir("folders"));
  std::filesystem::create_directories(folders / "学期" / "复习资料");
  const Json dialogs = Json::array({Json{{"kind", "pick_folder"}, {"answer", (folders / "学期" / "复习资料").string()}}});

  // The first answer comes whole; the second stops after its first piece until released.
  fake::GatewayReply whole;
  whole.body = fake::text_answer({"周六上午复习数学，", "下午练习英语听力。"});
  gateway_->script(whole);
  const std::string first = fake::event_stream_event(write_json(fake::gateway_chunk(Json{{"content", "先整理错题本，"}})));
  fake::GatewayReply held;
  held.body = first + fake::text_answer({"再做一套模拟卷。"});
  held.hold_after_bytes = first.size();
  gateway_->script(held);

  const auto snapshot = test::make_temp_dir("snapshot") / "signed-out.png";
  auto app = launch("signed-in", {{"QUARVEL_TEST_DIALOGS", write_json(dialogs)},
                                  {"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  const auto reported = page_results(*app);
  gateway_->release_holds();
  ASSERT_TRUE(reported);
  const Json& results = *reported;

  ASSERT_EQ(results["shownBefore"], "all") << "the account's texts the page never showed: " << results["shownBefore"];
  EXPECT_EQ(results["afterSignOut"], Json::parse(R"({
    "message": "已退出登录",
    "leftovers": [],
    "chatEntries": 0,
    "openedChat": {"hidden": true, "text": ""},
    "chatStatus": "",
    "projects": [],
    "documents": 0,
    "docWorkspaces": 0,
    "memory": 0,
    "memoryEditor": "新主题",
    "extensions": [0, 0, 0],
    "terminal": {"checked": false, "disabled": true},
    "startup": "（登录后显示）",
    "console": {"answer": "（尚未发送）", "log": 0},
    "accessId": ""
  })")) << results["afterSignOut"].dump(2);

  // The core stopped the streaming turn at the sign-out and kept what had been shown of it.
  EXPECT_EQ(results["again"], Json::parse(R"({
    "userName": "演示学习者",
    "documents": ["期中复习提纲"],
    "chats": ["周末学习计划"],
    "projects": ["复习资料 位于 学期"],
    "messages": [
      {"role": "user", "content": "帮我安排周末的学习", "state": null},
      {"role": "assistant", "content": "周六上午复习数学，下午练习英语听力。", "state": null},
      {"role": "user", "content": "再讲讲周日", "state": null},
      {"role": "assistant", "content": "先整理错题本，", "state": "已停止"}
    ],
    "memory": ["exam-goals"]
  })")) << results["again"].dump(2);
  EXPECT_EQ(gateway_->requests().size(), 2u) << "the stopped answer is not asked for again";
  EXPECT_EQ(service_.count("POST", "/auth/logout"), 1u);

  keep_snapshot(*app, snapshot, "signed-out.png", "the page after signing out");
  end(*app);
}

TEST(SignOutSmoke, ClearsEveryAccountViewOfThePage) {
  test::run_page_test_in_keyring("SignOutApp.DISABLED_InKeyringClearsEveryAccountViewOfThePage");
}

}  // namespace
}  // namespace quarvel
