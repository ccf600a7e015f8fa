// The real application signing in with the demo accounts: the page's sign-in screen driven
// as a person would use it, against the account service stand-in, with the session kept in
// a real Secret Service (a throw-away gnome-keyring) so the next start is signed in without
// asking. Then the signed-in account's documents view, used the same way. Leaves screenshots
// of the signed-in page and of the documents view beside the test binaries.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "app/app_launch.hpp"
#include "app/png_colours.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "support/keyring_session.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// The stand-in account service and an X server, for the tests run inside a keyring session.
class SignInApp : public ::testing::Test {
 protected:
  SignInApp() {
    service_.install(services_);
    if (!services_.start()) throw std::runtime_error("cannot bind a loopback port");
  }

  // Starts the application with the page script in this mode; `extra` on top.
  std::unique_ptr<test::Launch> launch(const std::string& mode, test::Environment extra = {}) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    extra["QUARVEL_SERVICE_BASE"] = services_.base_url();
    extra["DBUS_SESSION_BUS_ADDRESS"] = bus != nullptr ? bus : "";
    extra["QUARVEL_TEST_PAGE_SCRIPT"] = page_script(mode).string();
    return std::make_unique<test::Launch>(display_, mode, std::move(extra));
  }

  // The page's final report, or nothing when it never came.
  static std::optional<Json> page_done(const test::Launch& app) {
    return app.report().wait_for(
        [](const Json& line) { return line.contains("page") && line["page"].contains("done"); }, test::kStartLimit);
  }

  static void end(test::Launch& app) {
    app.process().send_signal(SIGTERM);
    EXPECT_EQ(app.process().wait_exit(test::kExitLimit), 0) << app.diagnostics();
  }

  // "METHOD PATH" of every request the service received.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    for (const auto& seen : service_.requests()) lines.push_back(seen.method + " " + seen.path);
    return lines;
  }

  static std::filesystem::path page_script(const std::string& mode) {
    const auto file = test::make_temp_dir("page") / "sign_in_page.js";
    std::ifstream fixture(test::app_fixture("sign_in_page.js"), std::ios::binary);
    std::ofstream(file) << "window.__QUARVEL_TEST_MODE__ = " << write_json(Json(mode)) << ";\n" << fixture.rdbuf();
    return file;
  }

  test::XvfbDisplay display_;
  fake::AccountService service_;
  fake::ServiceHost services_;
};

TEST_F(SignInApp, DISABLED_InKeyringSignsInThroughThePage) {
  ASSERT_TRUE(display_.started()) << "Xvfb did not start";
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "runs inside dbus-run-session";
  const auto snapshot = test::make_temp_dir("snapshot") / "signed-in.png";
  auto app = launch("sign-in", {{"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  ASSERT_TRUE(app->process().started());
  auto done = page_done(*app);
  ASSERT_TRUE(done) << app->diagnostics();
  const Json& page = (*done)["page"];
  ASSERT_FALSE(page.contains("error")) << page.dump(2) << app->diagnostics();
  const Json& results = page["results"];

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

  auto shot = app->report().wait_for([](const Json& line) { return line.contains("snapshot"); }, 5s);
  ASSERT_TRUE(shot) << app->diagnostics();
  EXPECT_FALSE(shot->contains("error")) << shot->dump();
  auto colours = test::count_png_colours(snapshot);
  ASSERT_TRUE(colours.has_value());
  EXPECT_GT(*colours, 2u);
  const auto kept = std::filesystem::current_path() / "screenshots" / "signed-in.png";
  std::filesystem::create_directories(kept.parent_path());
  std::filesystem::copy_file(snapshot, kept, std::filesystem::copy_options::overwrite_existing);
  std::cout << "screenshot of the signed-in page: " << kept.string() << "\n";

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
  ASSERT_TRUE(display_.started()) << "Xvfb did not start";
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "runs inside dbus-run-session";
  {
    auto first = launch("password");
    auto done = page_done(*first);
    ASSERT_TRUE(done) << first->diagnostics();
    ASSERT_FALSE((*done)["page"].contains("error")) << (*done)["page"].dump(2) << first->diagnostics();
    end(*first);
  }
  ASSERT_EQ(requests(), std::vector<std::string>{"POST /auth/password/login"});

  // The next start finds the session in the keyring and asks the service about it.
  auto again = launch("restored");
  auto done = page_done(*again);
  ASSERT_TRUE(done) << again->diagnostics();
  ASSERT_FALSE((*done)["page"].contains("error")) << (*done)["page"].dump(2) << again->diagnostics();
  EXPECT_EQ((*done)["page"]["results"], (Json{{"signedIn", true}, {"userName", "演示学习者"}}));
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /auth/password/login", "GET /auth/session"}));
  end(*again);
}

TEST_F(SignInApp, DISABLED_InKeyringShowsTheDocumentsView) {
  ASSERT_TRUE(display_.started()) << "Xvfb did not start";
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "runs inside dbus-run-session";
  const auto snapshot = test::make_temp_dir("snapshot") / "documents.png";
  auto app = launch("documents", {{"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  ASSERT_TRUE(app->process().started());
  auto done = page_done(*app);
  ASSERT_TRUE(done) << app->diagnostics();
  const Json& page = (*done)["page"];
  ASSERT_FALSE(page.contains("error")) << page.dump(2) << app->diagnostics();
  const Json& results = page["results"];

  EXPECT_EQ(results["saved"], (Json{"已保存《线性代数笔记》，第 1 版", "已保存《History essay》，第 1 版"}));
  EXPECT_EQ(results["newestFirst"], (Json{"History essay", "线性代数笔记"}));
  EXPECT_EQ(results["english"], (Json{{"summary", "找到 1 篇"}, {"titles", {"线性代数笔记"}}}))
      << "the index ignores case";
  EXPECT_EQ(results["chinese"], (Json{{"summary", "找到 1 篇"}, {"titles", {"History essay"}}}));
  EXPECT_EQ(results["short"], (Json{{"summary", "找到 1 篇"}, {"titles", {"线性代数笔记"}}}));
  EXPECT_EQ(results["conflict"], "保存冲突：资料已更新，请重新打开后再编辑。当前编辑内容仍保留。");
  EXPECT_EQ(results["editKept"], "my edit");

  auto shot = app->report().wait_for([](const Json& line) { return line.contains("snapshot"); }, 5s);
  ASSERT_TRUE(shot) << app->diagnostics();
  EXPECT_FALSE(shot->contains("error")) << shot->dump();
  auto colours = test::count_png_colours(snapshot);
  ASSERT_TRUE(colours.has_value());
  EXPECT_GT(*colours, 2u);
  const auto kept = std::filesystem::current_path() / "screenshots" / "documents.png";
  std::filesystem::create_directories(kept.parent_path());
  std::filesystem::copy_file(snapshot, kept, std::filesystem::copy_options::overwrite_existing);
  std::cout << "screenshot of the documents view: " << kept.string() << "\n";
  end(*app);
}

// Each runs its disabled twin in a session bus with a freshly unlocked throw-away keyring.
void run_in_keyring(const std::string& test_name) {
  if (auto missing = test::missing_keyring_tool()) GTEST_SKIP() << *missing << " is not installed";
  auto result = test::run_in_keyring_session("SignInApp.DISABLED_InKeyring" + test_name, std::chrono::seconds(110));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
  for (const std::string shot_line : {"screenshot of the signed-in page: ", "screenshot of the documents view: "}) {
    if (auto at = result.out.find(shot_line); at != std::string::npos) {
      std::cout << result.out.substr(at, result.out.find('\n', at) - at) << "\n";
    }
  }
}

TEST(SignInSmoke, SignsInThroughThePageWithTheDemoAccounts) { run_in_keyring("SignsInThroughThePage"); }

TEST(SignInSmoke, TheNextStartIsStillSignedIn) { run_in_keyring("TheNextStartIsStillSignedIn"); }

TEST(SignInSmoke, ShowsTheDocumentsView) { run_in_keyring("ShowsTheDocumentsView"); }

}  // namespace
}  // namespace quarvel
