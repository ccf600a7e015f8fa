// The real application signing in with the demo accounts: the page's sign-in screen driven
// as a person would use it, against the account service stand-in, with the session kept in
// a real Secret Service (a throw-away gnome-keyring) so the next start is signed in without
// asking. Then the signed-in account's documents view, used the same way. Leaves screenshots
// of the signed-in page and of the documents view beside the test binaries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "app/page_app.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

class SignInApp : public test::PageApp {
 protected:
  SignInApp() : PageApp("sign_in_page.js") {}

  // "METHOD PATH" of every request the service received.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    for (const auto& seen : service_.requests()) lines.push_back(seen.method + " " + seen.path);
    return lines;
  }
};

TEST_F(SignInApp, DISABLED_InKeyringSignsInThroughThePage) {
  const auto snapshot = test::make_temp_dir("snapshot") / "signed-in.png";
  auto app = launch("sign-in", {{"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  const auto reported = page_results(*app);
  ASSERT_TRUE(reported);
  const Json& results = *reported;

  EXPECT_EQ(results["warningShown"], false) << "the keyring answers: no notice";
  EXPECT_EQ(results["refused"], (Json{{"shortPhone", "请输入正确的手机号"},
                                      {"emptyPassword", "请输入密码"},
                                      {"longPassword", "密码不能超过64个字符"},
                                      {"letterInPhone", "请输入正确的手机号"},
                                      {"noCaptchaYet", "请先获取图形验证"},
                                      {"emptyCode", "请输入短信验证码"},
                                      {"codeWithLetter", "短信验证码应为4到8位数字"}}))
      << results.dump(2);
  EXPECT_EQ(results["emptyCaptcha"], "请输入图形验证答案");
  EXPECT_EQ(results["codeSent"], "短信验证码已发送");
  EXPECT_EQ(results["stepText"], "请先设置登录密码") << "the service's message for the step";
  EXPECT_EQ(results["mismatch"], "两次输入的密码不一致");
  EXPECT_EQ(results["newcomer"], (Json{{"userName", "新同学"}, {"userPhone", "138****0002"}}));
  EXPECT_EQ(results["codeCleared"], true) << "the code is not kept on the page";
  EXPECT_EQ(results["signedOutMessage"], "已退出登录");
  EXPECT_EQ(results["byPassword"], (Json{{"userName", "演示学习者"},
                                         {"userPhone", "138****0001"},
                                         {"warningShown", false},
                                         {"passwordCleared", true}}));

  // The refused input never left the page: these are all the service ever saw.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /auth/captcha/challenge", "POST /auth/send-code",
                                                  "POST /auth/login", "POST /auth/password/complete",
                                                  "POST /auth/logout", "POST /auth/password/login"}));

  keep_snapshot(*app, snapshot, "signed-in.png", "the signed-in page");
  if (HasFatalFailure()) return end(*app);

  // Neither the page's reports nor the application's output carry the secrets it was given.
  std::ifstream report(app->report().file(), std::ios::binary);
  const std::string lines{std::istreambuf_iterator<char>(report), std::istreambuf_iterator<char>()};
  for (const char* secret : {"Quarvel2024", "Newcomer2024"}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(app->process().log().find("sessionId="), std::string::npos) << app->process().log();
  end(*app);
}

TEST_F(SignInApp, DISABLED_InKeyringTheNextStartIsStillSignedIn) {
  {
    auto first = launch("password");
    ASSERT_TRUE(page_results(*first));
    end(*first);
  }
  ASSERT_EQ(requests(), std::vector<std::string>{"POST /auth/password/login"});

  // The next start finds the session in the keyring and asks the service about it.
  auto again = launch("restored");
  const auto reported = page_results(*again);
  ASSERT_TRUE(reported);
  EXPECT_EQ(*reported, (Json{{"signedIn", true}, {"userName", "演示学习者"}}));
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /auth/password/login", "GET /auth/session"}));
  end(*again);
}

TEST_F(SignInApp, DISABLED_InKeyringShowsTheDocumentsView) {
  const auto snapshot = test::make_temp_dir("snapshot") / "documents.png";
  auto app = launch("documents", {{"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  const auto reported = page_results(*app);
  ASSERT_TRUE(reported);
  const Json& results = *reported;

  EXPECT_EQ(results["saved"], (Json{"已保存《线性代数笔记》，第 1 版", "已保存《History essay》，第 1 版"}));
  EXPECT_EQ(results["newestFirst"], (Json{"History essay", "线性代数笔记"}));
  EXPECT_EQ(results["english"], (Json{{"summary", "找到 1 篇"}, {"titles", {"线性代数笔记"}}}))
      << "the index ignores case";
  EXPECT_EQ(results["chinese"], (Json{{"summary", "找到 1 篇"}, {"titles", {"History essay"}}}));
  EXPECT_EQ(results["short"], (Json{{"summary", "找到 1 篇"}, {"titles", {"线性代数笔记"}}}));
  EXPECT_EQ(results["conflict"], "保存冲突：资料已更新，请重新打开后再编辑。当前编辑内容仍保留。");
  EXPECT_EQ(results["editKept"], "my edit");

  keep_snapshot(*app, snapshot, "documents.png", "the documents view");
  end(*app);
}

// Each runs its disabled twin in a session bus with a freshly unlocked throw-away keyring.
void run_in_keyring(const std::string& test_name) {
  test::run_page_test_in_keyring("SignInApp.DISABLED_InKeyring" + test_name);
}

TEST(SignInSmoke, SignsInThroughThePageWithTheDemoAccounts) { run_in_keyring("SignsInThroughThePage"); }

TEST(SignInSmoke, TheNextStartIsStillSignedIn) { run_in_keyring("TheNextStartIsStillSignedIn"); }

TEST(SignInSmoke, ShowsTheDocumentsView) { run_in_keyring("ShowsTheDocumentsView"); }

}  // namespace
}  // namespace quarvel
