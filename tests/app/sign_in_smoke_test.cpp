// The real application signing in with the demo account: the page's sign-in screen driven
// as a person would use it, against the account service stand-in, with the session kept in
// a real Secret Service so the next start is signed in without asking. Leaves a screenshot
// of the signed-in page beside the test binaries.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "app/app_launch.hpp"
#include "app/png_colours.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "support/keyring_session.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

std::filesystem::path page_script(const std::string& mode) {
  const auto file = test::make_temp_dir("page") / "sign_in_page.js";
  std::ifstream fixture(test::app_fixture("sign_in_page.js"), std::ios::binary);
  std::ofstream(file) << "window.__QUARVEL_TEST_MODE__ = " << write_json(Json(mode)) << ";\n" << fixture.rdbuf();
  return file;
}

std::optional<Json> page_done(const test::Launch& app) {
  return app.report().wait_for([](const Json& line) { return line.contains("page") && line["page"].contains("done"); },
                               test::kStartLimit);
}

// "METHOD PATH" of every request the service received.
std::vector<std::string> requests_of(const fake::AccountService& service) {
  std::vector<std::string> lines;
  for (const auto& seen : service.requests()) lines.push_back(seen.method + " " + seen.path);
  return lines;
}

// Run by the test below inside a session bus with a freshly unlocked keyring.
TEST(SignInSmoke, DISABLED_InKeyringSignsInWithTheDemoAccountAndStaysSignedIn) {
  test::XvfbDisplay display;
  ASSERT_TRUE(display.started()) << "Xvfb did not start";
  fake::AccountService service;
  fake::ServiceHost services;
  service.install(services);
  ASSERT_TRUE(services.start());
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr) << "runs inside dbus-run-session";
  const auto snapshot = test::make_temp_dir("snapshot") / "signed-in.png";

  {
    test::Launch app(display, "sign-in",
                     {{"QUARVEL_SERVICE_BASE", services.base_url()},
                      {"DBUS_SESSION_BUS_ADDRESS", bus},
                      {"QUARVEL_TEST_PAGE_SCRIPT", page_script("sign-in").string()},
                      {"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
    ASSERT_TRUE(app.process().started());
    auto done = page_done(app);
    ASSERT_TRUE(done) << app.diagnostics();
    const Json& page = (*done)["page"];
    ASSERT_FALSE(page.contains("error")) << page.dump(2) << app.diagnostics();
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
    EXPECT_EQ(results["byCode"], (Json{{"userName", "演示学习者"}, {"userPhone", "138****0001"}}));
    EXPECT_EQ(results["codeCleared"], true) << "the code is not kept on the page";
    EXPECT_EQ(results["signedOutMessage"], "已退出登录");
    EXPECT_EQ(results["stepText"], "请先设置登录密码") << "the service's message for the step";
    EXPECT_EQ(results["mismatch"], "两次输入的密码不一致");
    EXPECT_EQ(results["newcomer"], "新同学");
    EXPECT_EQ(results["byPassword"], (Json{{"userName", "演示学习者"},
                                           {"userPhone", "138****0001"},
                                           {"warningShown", false},
                                           {"passwordCleared", true}}));

    // The refused input never left the page: these are all the service ever saw.
    EXPECT_EQ(requests_of(service),
              (std::vector<std::string>{"GET /auth/captcha/challenge", "POST /auth/send-code", "POST /auth/login",
                                        "POST /auth/logout", "GET /auth/captcha/challenge", "POST /auth/send-code",
                                        "POST /auth/login", "POST /auth/password/complete", "POST /auth/logout",
                                        "POST /auth/password/login"}));

    auto shot = app.report().wait_for([](const Json& line) { return line.contains("snapshot"); }, 5s);
    ASSERT_TRUE(shot) << app.diagnostics();
    EXPECT_FALSE(shot->contains("error")) << shot->dump();
    auto colours = test::count_png_colours(snapshot);
    ASSERT_TRUE(colours.has_value());
    EXPECT_GT(*colours, 2u);
    const auto kept = std::filesystem::current_path() / "screenshots" / "signed-in.png";
    std::filesystem::create_directories(kept.parent_path());
    std::filesystem::copy_file(snapshot, kept, std::filesystem::copy_options::overwrite_existing);
    std::cout << "screenshot of the signed-in page: " << kept.string() << "\n";

    // The page never shows the secrets it was given.
    std::ifstream report(app.report().file(), std::ios::binary);
    const std::string lines{std::istreambuf_iterator<char>(report), std::istreambuf_iterator<char>()};
    for (const char* secret : {"Quarvel2024", "Newcomer2024"}) {
      EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(app.process().log().find("sessionId="), std::string::npos) << app.process().log();

    app.process().send_signal(SIGTERM);
    EXPECT_EQ(app.process().wait_exit(test::kExitLimit), 0) << app.diagnostics();
  }

  // The next start finds the session in the keyring and asks the service about it.
  const std::size_t before = service.requests().size();
  test::Launch again(display, "restored",
                     {{"QUARVEL_SERVICE_BASE", services.base_url()},
                      {"DBUS_SESSION_BUS_ADDRESS", bus},
                      {"QUARVEL_TEST_PAGE_SCRIPT", page_script("restored").string()}});
  auto done = page_done(again);
  ASSERT_TRUE(done) << again.diagnostics();
  ASSERT_FALSE((*done)["page"].contains("error")) << (*done)["page"].dump(2) << again.diagnostics();
  EXPECT_EQ((*done)["page"]["results"], (Json{{"signedIn", true}, {"userName", "演示学习者"}}));
  ASSERT_GT(service.requests().size(), before);
  EXPECT_EQ(requests_of(service)[before], "GET /auth/session");
  again.process().send_signal(SIGTERM);
  EXPECT_EQ(again.process().wait_exit(test::kExitLimit), 0) << again.diagnostics();
}

TEST(SignInSmoke, SignsInWithTheDemoAccountAndStaysSignedIn) {
  if (auto missing = test::missing_keyring_tool()) GTEST_SKIP() << *missing << " is not installed";
  auto result = test::run_in_keyring_session(
      "SignInSmoke.DISABLED_InKeyringSignsInWithTheDemoAccountAndStaysSignedIn", std::chrono::seconds(110));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
  const std::string shot_line = "screenshot of the signed-in page: ";
  if (auto at = result.out.find(shot_line); at != std::string::npos) {
    std::cout << result.out.substr(at, result.out.find('\n', at) - at) << "\n";
  }
}

}  // namespace
}  // namespace quarvel
