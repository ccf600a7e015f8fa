// The sign-in commands end to end: the headless command host, as the page calls them,
// against the account service stand-in on loopback with its demo accounts. The session
// survives a restart in a real Secret Service (gnome-keyring in a session bus of its own).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "support/command_host_client.hpp"
#include "support/keyring_session.hpp"
#include "support/raw_http_listener.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using test::CommandHostClient;

constexpr const char* kLearnerPhone = "13800000001";
constexpr const char* kLearnerPassword = "Quarvel2024";
constexpr const char* kLearnerCode = "246810";
constexpr const char* kNewcomerPhone = "13800000002";
constexpr const char* kNewcomerCode = "135790";

// The value of an answer line, or the test fails.
Json ok(const std::optional<Json>& line) {
  EXPECT_TRUE(line && line->contains("ok")) << line.value_or(Json("no answer"));
  return line && line->contains("ok") ? (*line)["ok"] : Json();
}

// The error text of an answer line, or the test fails.
std::string err(const std::optional<Json>& line) {
  EXPECT_TRUE(line && line->contains("err")) << line.value_or(Json("no answer"));
  return line && line->contains("err") && (*line)["err"].is_string() ? (*line)["err"].get<std::string>() : "";
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "3 + 4 = ?" -> "7"
std::string solve(const Json& challenge) {
  std::smatch parts;
  const std::string question = challenge["data"]["question"].get<std::string>();
  static const std::regex sum(R"((\d+) \+ (\d+) = \?)");
  EXPECT_TRUE(std::regex_match(question, parts, sum)) << question;
  return std::to_string(std::stoi(parts[1]) + std::stoi(parts[2]));
}

class SignInCommands : public ::testing::Test {
 protected:
  SignInCommands() {
    service_.install(services_);
    if (!services_.start()) throw std::runtime_error("cannot bind a loopback port");
    base_ = std::make_unique<test::ScopedEnv>("QUARVEL_SERVICE_BASE", services_.base_url());
  }

  // The captcha, then the SMS code, as the page asks for them.
  static void send_code(CommandHostClient& host, const std::string& phone, const std::string& purpose) {
    const Json challenge = ok(host.run("auth_challenge", Json{{"phone", phone}, {"purpose", purpose}}));
    ASSERT_EQ(challenge["success"], true) << challenge;
    const Json body{{"phone", phone},
                    {"purpose", purpose},
                    {"challengeId", challenge["data"]["challengeId"]},
                    {"captcha", solve(challenge)}};
    EXPECT_EQ(ok(host.run("auth_send_code", Json{{"body", body}})), Json(nullptr));
  }

  static Json login(CommandHostClient& host, const std::string& action, const Json& body, bool remember) {
    return ok(host.run("auth_login", Json{{"action", action}, {"body", body}, {"remember", remember}}));
  }

  static Json password_login(CommandHostClient& host, bool remember) {
    return login(host, "password", Json{{"phone", kLearnerPhone}, {"password", kLearnerPassword}}, remember);
  }

  static std::string bootstrap_error(CommandHostClient& host, const Json& access_id) {
    return err(host.run("bootstrap", Json{{"accessId", access_id}}));
  }

  fake::AccountService service_;
  fake::ServiceHost services_;
  std::unique_ptr<test::ScopedEnv> base_;
};

TEST_F(SignInCommands, SignsInByCodeAndTheStatusCheckKeepsTheSession) {
  CommandHostClient host;
  const Json before = ok(host.run("auth_status"));
  EXPECT_EQ(before, (Json{{"accessId", nullptr},
                          {"apiOrigin", services_.base_url()},
                          {"passwordAction", nullptr},
                          {"remember", false},
                          {"user", nullptr},
                          {"warning", nullptr}}));

  send_code(host, kLearnerPhone, "login");
  const Json status = login(host, "sms", Json{{"phone", kLearnerPhone}, {"code", kLearnerCode}}, false);
  ASSERT_TRUE(status["accessId"].is_string()) << status;
  EXPECT_EQ(status["user"], (Json{{"id", "demo-learner"}, {"nickname", "演示学习者"}, {"phone", "138****0001"}}));
  EXPECT_TRUE(status["passwordAction"].is_null());
  EXPECT_EQ(status["remember"], false);

  const Json start = ok(host.run("bootstrap", Json{{"accessId", status["accessId"]}}));
  ASSERT_EQ(start["workspaces"].size(), 1u) << start;
  EXPECT_EQ(start["workspaces"][0]["name"], "我的学习空间");

  const Json again = ok(host.run("auth_status"));
  EXPECT_EQ(again["accessId"], status["accessId"]) << "the same account keeps its store";
  EXPECT_EQ(service_.count("GET", "/auth/session"), 1u);
  EXPECT_EQ(err(host.run("auth_login", Json{{"action", "sms"}, {"body", Json::object()}, {"remember", false}})),
            "请先退出当前账户");
  EXPECT_EQ(host.close_and_wait(), 0);
}

// The service confirms the user, but the only session cookie it sets carries a CR and is
// refused: nothing could renew or use that session, so nobody is signed in and the next
// attempt may try again.
TEST(SignInWithoutACookie, AConfirmationWhoseCookieIsRefusedSignsNobodyIn) {
  const std::string body = R"({"success":true,"user":{"id":"u1","nickname":"小明"}})";
  test::RawHttpListener service("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Set-Cookie: sessionId=abc\rdef; Path=/; HttpOnly\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  test::ScopedEnv base("QUARVEL_SERVICE_BASE", service.base_url());
  CommandHostClient host;
  const Json sms{{"action", "sms"}, {"body", Json{{"phone", kLearnerPhone}, {"code", kLearnerCode}}}, {"remember", false}};
  EXPECT_EQ(err(host.run("auth_login", sms)), "服务返回格式异常");
  EXPECT_EQ(ok(host.run("auth_status"))["accessId"], Json(nullptr));
  EXPECT_EQ(err(host.run("auth_login", sms)), "服务返回格式异常") << "not refused as signed in";
  ASSERT_EQ(service.requests().size(), 2u);
  EXPECT_TRUE(service.requests()[1].starts_with("POST /auth/login HTTP/1.1\r\n"));
  EXPECT_EQ(host.close_and_wait(), 0);
}

TEST_F(SignInCommands, AWrongCodeOrCaptchaIsTheServicesTextAndSignsNobodyIn) {
  CommandHostClient host;
  const Json challenge = ok(host.run("auth_challenge", Json{{"phone", kLearnerPhone}, {"purpose", "login"}}));
  const Json wrong{{"phone", kLearnerPhone}, {"purpose", "login"}, {"challengeId", challenge["data"]["challengeId"]},
                   {"captcha", "-1"}};
  EXPECT_EQ(err(host.run("auth_send_code", Json{{"body", wrong}})), "图形验证答案错误，请重新获取");
  EXPECT_EQ(err(host.run("auth_login", Json{{"action", "sms"},
                                             {"body", {{"phone", kLearnerPhone}, {"code", kLearnerCode}}},
                                             {"remember", false}})),
            "请先获取验证码");
  send_code(host, kLearnerPhone, "login");
  EXPECT_EQ(err(host.run("auth_login", Json{{"action", "sms"},
                                             {"body", {{"phone", kLearnerPhone}, {"code", "000000"}}},
                                             {"remember", false}})),
            "验证码错误");
  EXPECT_TRUE(ok(host.run("auth_status"))["accessId"].is_null());
  EXPECT_EQ(host.close_and_wait(), 0);
}

TEST_F(SignInCommands, ANewAccountFinishesItsPasswordStepAndThenSignsInByPassword) {
  CommandHostClient host;
  send_code(host, kNewcomerPhone, "login");
  const Json pending = login(host, "sms", Json{{"phone", kNewcomerPhone}, {"code", kNewcomerCode}}, false);
  EXPECT_TRUE(pending["accessId"].is_null()) << pending;
  EXPECT_EQ(pending["passwordAction"], (Json{{"message", "请先设置登录密码"}, {"type", "SET_PASSWORD"}}));
  EXPECT_EQ(pending["user"], nullptr);

  EXPECT_EQ(err(host.run("auth_login", Json{{"action", "complete"}, {"body", {{"password", "short"}}}, {"remember", false}})),
            "密码需为8到64位，且同时包含字母和数字");
  const Json done = login(host, "complete", Json{{"password", "Newcomer2024"}}, false);
  ASSERT_TRUE(done["accessId"].is_string()) << done;
  EXPECT_TRUE(done["passwordAction"].is_null());
  EXPECT_EQ(done["user"]["id"], "demo-newcomer");
  const auto completes = service_.requests();
  const auto& complete = completes.back();
  EXPECT_EQ(complete.path, "/auth/password/complete");
  EXPECT_TRUE(complete.cookie.starts_with("sessionId=")) << "the pending step's cookie went back";
  EXPECT_FALSE(service_.has_session(complete.cookie.substr(10))) << "and was replaced by a new one";

  EXPECT_EQ(ok(host.run("auth_logout")), Json(nullptr));
  const Json by_password =
      login(host, "password", Json{{"phone", kNewcomerPhone}, {"password", "Newcomer2024"}}, false);
  EXPECT_TRUE(by_password["accessId"].is_string()) << by_password;
  EXPECT_EQ(host.close_and_wait(), 0);
}

TEST_F(SignInCommands, ARecoveredPasswordSignsInAndReplacesTheOldOne) {
  CommandHostClient host;
  send_code(host, kLearnerPhone, "reset-password");
  const Json recovered = login(
      host, "recover", Json{{"phone", kLearnerPhone}, {"code", kLearnerCode}, {"newPassword", "Recovered2025"}}, false);
  ASSERT_TRUE(recovered["accessId"].is_string()) << recovered;
  EXPECT_EQ(ok(host.run("auth_logout")), Json(nullptr));
  EXPECT_EQ(err(host.run("auth_login", Json{{"action", "password"},
                                             {"body", {{"phone", kLearnerPhone}, {"password", kLearnerPassword}}},
                                             {"remember", false}})),
            "手机号或密码错误");
  EXPECT_TRUE(
      login(host, "password", Json{{"phone", kLearnerPhone}, {"password", "Recovered2025"}}, false)["accessId"].is_string());
  EXPECT_EQ(host.close_and_wait(), 0);
}

TEST_F(SignInCommands, ARenewalThatAnswersAnotherUserEndsTheSession) {
  CommandHostClient host({"--manual-clock"});
  const Json status = password_login(host, false);
  const Json access_id = status["accessId"];
  ASSERT_TRUE(access_id.is_string()) << status;

  EXPECT_EQ(ok(host.run("auth_renew_access", Json{{"accessId", access_id}})), Json(nullptr));
  EXPECT_EQ(service_.count("GET", "/auth/session"), 0u) << "fresh: nothing asked";
  ok(host.answer(host.host("advance_clock", Json{{"seconds", 60}})));
  service_.reply_once("GET", "/auth/session", fake::confirms_user("someone-else"));
  EXPECT_EQ(err(host.run("auth_renew_access", Json{{"accessId", access_id}})), "AUTH_REQUIRED: 请先登录Quarvel");
  EXPECT_EQ(service_.count("GET", "/auth/session"), 1u);
  EXPECT_EQ(bootstrap_error(host, access_id), "AUTH_REQUIRED: 请先登录Quarvel");
  EXPECT_EQ(host.close_and_wait(), 0);
}

TEST_F(SignInCommands, ARenewalTakesTheRotatedCookie) {
  CommandHostClient host({"--manual-clock"});
  const Json access_id = password_login(host, false)["accessId"];
  service_.add_session("rotated", "demo-learner");
  service_.reply_once("GET", "/auth/session", fake::confirms_user("demo-learner", "sessionId=rotated; Path=/; HttpOnly"));
  ok(host.answer(host.host("advance_clock", Json{{"seconds", 61}})));
  EXPECT_EQ(ok(host.run("auth_renew_access", Json{{"accessId", access_id}})), Json(nullptr));
  EXPECT_EQ(ok(host.run("auth_logout")), Json(nullptr));
  EXPECT_EQ(service_.requests().back().cookie, "sessionId=rotated") << "the new cookie is the one signed out";
  EXPECT_FALSE(service_.has_session("rotated"));
  EXPECT_EQ(host.close_and_wait(), 0);
}

TEST_F(SignInCommands, LogoutTellsTheServiceAndEndsEverything) {
  CommandHostClient host;
  EXPECT_EQ(ok(host.run("auth_logout")), Json(nullptr));
  EXPECT_TRUE(service_.requests().empty()) << "never signed in: nothing to tell";

  const Json access_id = password_login(host, false)["accessId"];
  EXPECT_EQ(ok(host.run("auth_logout")), Json(nullptr));
  const auto logout = service_.requests().back();
  EXPECT_EQ(logout.method + " " + logout.path, "POST /auth/logout");
  EXPECT_EQ(logout.body, "{}");
  EXPECT_FALSE(service_.has_session(logout.cookie.substr(10))) << logout.cookie;
  EXPECT_EQ(bootstrap_error(host, access_id), "AUTH_REQUIRED: 请先登录Quarvel");
  EXPECT_EQ(err(host.run("auth_renew_access", Json{{"accessId", access_id}})), "AUTH_REQUIRED: 请先登录Quarvel");
  const std::size_t before = service_.requests().size();
  EXPECT_TRUE(ok(host.run("auth_status"))["accessId"].is_null());
  EXPECT_EQ(service_.requests().size(), before) << "no cookie left to check";
  EXPECT_EQ(host.close_and_wait(), 0);
}

TEST_F(SignInCommands, ASignInReplyThatArrivesAfterLogoutIsRefused) {
  CommandHostClient host;
  service_.hold_next("POST", "/auth/password/login");
  const int late = host.call("auth_login", Json{{"action", "password"},
                                                {"body", {{"phone", kLearnerPhone}, {"password", kLearnerPassword}}},
                                                {"remember", true}});
  ASSERT_TRUE(service_.wait_until_held(5s));
  EXPECT_EQ(ok(host.run("auth_logout")), Json(nullptr)) << "not held up by the sign-in";
  service_.release_hold();
  EXPECT_EQ(err(host.answer(late)), "AUTH_REQUIRED: 请先登录Quarvel");
  const Json status = ok(host.run("auth_status"));
  EXPECT_TRUE(status["accessId"].is_null()) << status;
  EXPECT_EQ(status["remember"], false);
  EXPECT_EQ(service_.count("GET", "/auth/session"), 0u) << "the late cookie was not kept";
  EXPECT_EQ(host.close_and_wait(), 0);
}

TEST_F(SignInCommands, BadInputGetsItsTextAndSendsNothing) {
  CommandHostClient host;
  struct Case {
    const char* name;
    const char* command;
    Json args;
    std::string expected;
  };
  const std::string long_text(4100, 'x');
  const std::vector<Case> cases = {
      {"ten digits", "auth_challenge", {{"phone", "1380000000"}, {"purpose", "login"}}, "请输入正确的手机号"},
      {"twelve digits", "auth_challenge", {{"phone", "138000000012"}, {"purpose", "login"}}, "请输入正确的手机号"},
      {"a space", "auth_challenge", {{"phone", "1380000 001"}, {"purpose", "login"}}, "请输入正确的手机号"},
      {"another purpose", "auth_challenge", {{"phone", kLearnerPhone}, {"purpose", "register"}}, "请输入正确的手机号"},
      {"phone as a number", "auth_challenge", {{"phone", 13800000001LL}, {"purpose", "login"}},
       "invalid args `phone` for command `auth_challenge`: expected a string, found a whole number"},
      {"no purpose", "auth_challenge", {{"phone", kLearnerPhone}},
       "invalid args `purpose` for command `auth_challenge`: missing required key"},
      {"unknown action", "auth_login", {{"action", "wechat"}, {"body", Json::object()}, {"remember", false}},
       "不支持的登录操作"},
      {"over-long sign-in", "auth_login",
       {{"action", "password"}, {"body", {{"phone", kLearnerPhone}, {"password", long_text}}}, {"remember", false}},
       "登录信息过长"},
      {"remember as text", "auth_login", {{"action", "sms"}, {"body", Json::object()}, {"remember", "yes"}},
       "invalid args `remember` for command `auth_login`: expected a boolean, found a string"},
      {"no body", "auth_login", {{"action", "sms"}, {"remember", false}},
       "invalid args `body` for command `auth_login`: missing required key"},
      {"action as a list", "auth_login", {{"action", Json::array({"sms"})}, {"body", Json::object()}, {"remember", false}},
       "invalid args `action` for command `auth_login`: expected a string, found a list"},
      {"over-long code request", "auth_send_code", {{"body", {{"captcha", std::string(16400, '1')}}}}, "验证信息过长"},
      {"accessId as a number", "auth_renew_access", {{"accessId", 7}},
       "invalid args `accessId` for command `auth_renew_access`: expected a string, found a whole number"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(host.run(c.command, c.args)), c.expected) << c.name;
  EXPECT_EQ(err(host.run("auth_renew_access", Json{{"accessId", "nobody"}})), "AUTH_REQUIRED: 请先登录Quarvel");
  EXPECT_EQ(host.close_and_wait(), 0);
  EXPECT_TRUE(service_.requests().empty()) << service_.requests().front().path;
}

TEST_F(SignInCommands, TheStatusCheckWritesItsTimingLinesToStandardError) {
  const auto folder = test::make_temp_dir("timing");
  test::ScopedEnv perf("QUARVEL_PERF_OUTPUT", (folder / "timing.json").string());
  const auto log = folder / "stderr.txt";
  {
    CommandHostClient host({}, log);
    ok(host.run("auth_status"));
    password_login(host, false);
    ok(host.run("auth_status"));
    EXPECT_EQ(host.close_and_wait(), 0);
  }
  // Only the timing lines; the host may report other things on the same stream.
  std::string timing;
  std::istringstream lines(file_text(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("session:")) timing += line + "\n";
  }
  static const std::regex expected(
      "session:start\nsession:start\nsession:credentials_ready_ms=\\d+\nsession:server_ready_ms=\\d+\n");
  EXPECT_TRUE(std::regex_match(timing, expected)) << file_text(log);
}

// With the Secret Service unreachable every credential operation fails: the texts say so,
// nothing crashes, and the cookie is written nowhere else.
TEST_F(SignInCommands, AFailingCredentialStoreBecomesWarningsAndNeverAFile) {
  const auto folder = test::make_temp_dir("no-bus");
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "no-session-bus").string());
  test::ScopedEnv display("DISPLAY", std::nullopt);
  CommandHostClient host({"--credentials", "libsecret"});
  EXPECT_EQ(ok(host.run("auth_status"))["warning"], "无法读取系统保存的登录状态，请重新登录");

  EXPECT_EQ(err(host.run("auth_login", Json{{"action", "password"},
                                             {"body", {{"phone", kLearnerPhone}, {"password", kLearnerPassword}}},
                                             {"remember", false}})),
            "无法移除先前保存的登录状态，请检查系统凭据权限后再试");
  EXPECT_TRUE(service_.requests().empty()) << "refused before sending";

  const Json status = password_login(host, true);
  EXPECT_TRUE(status["accessId"].is_string()) << status;
  EXPECT_EQ(status["remember"], false);
  EXPECT_EQ(status["warning"], "系统未允许保存登录状态，本次登录仍可使用；关闭后需重新登录");

  EXPECT_EQ(err(host.run("auth_logout")),
            "已退出本次登录，但系统凭据未清除，请在系统凭据管理中移除Quarvel登录状态");
  const std::string cookie = service_.requests().back().cookie;
  ASSERT_EQ(service_.requests().back().path, "/auth/logout");
  EXPECT_TRUE(bootstrap_error(host, status["accessId"]).starts_with("AUTH_REQUIRED: ")) << "signed out anyway";
  EXPECT_EQ(host.close_and_wait(), 0);

  // Every file the host could have written: the private home, its XDG folders, the profile.
  const std::string token = cookie.substr(std::string("sessionId=").size());
  ASSERT_GE(token.size(), 16u) << cookie;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(test::test_root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(file_text(entry.path()).find(token), std::string::npos) << entry.path();
  }
}

// The remembered session read back by a second process from gnome-keyring: run by the test
// below inside a session bus with a freshly unlocked keyring in a throw-away home.
TEST_F(SignInCommands, DISABLED_InKeyringTheSessionSurvivesARestartUntilLogout) {
  std::string access_id;
  {
    CommandHostClient first({"--credentials", "libsecret"});
    const Json status = password_login(first, true);
    ASSERT_EQ(status["remember"], true) << status;
    ASSERT_TRUE(status["warning"].is_null()) << status;
    access_id = status["accessId"].get<std::string>();
    EXPECT_EQ(first.close_and_wait(), 0);
  }
  CommandHostClient second({"--credentials", "libsecret"});
  const Json restored = ok(second.run("auth_status"));
  ASSERT_TRUE(restored["accessId"].is_string()) << restored;
  EXPECT_NE(restored["accessId"], access_id) << "a new process, a new accessId";
  EXPECT_EQ(restored["remember"], true);
  EXPECT_EQ(restored["user"]["id"], "demo-learner");
  ASSERT_EQ(service_.count("GET", "/auth/session"), 1u);
  const std::string stored_cookie = service_.requests().back().cookie;
  EXPECT_TRUE(stored_cookie.starts_with("sessionId=")) << stored_cookie;
  EXPECT_TRUE(service_.has_session(stored_cookie.substr(10)));

  EXPECT_EQ(ok(second.run("auth_logout")), Json(nullptr));
  EXPECT_EQ(service_.requests().back().path, "/auth/logout");
  EXPECT_EQ(service_.requests().back().cookie, stored_cookie);
  EXPECT_FALSE(service_.has_session(stored_cookie.substr(10)));
  EXPECT_EQ(second.close_and_wait(), 0);

  CommandHostClient third({"--credentials", "libsecret"});
  const Json after = ok(third.run("auth_status"));
  EXPECT_TRUE(after["accessId"].is_null()) << after;
  EXPECT_EQ(after["remember"], false);
  EXPECT_TRUE(after["warning"].is_null()) << "the keyring works: nothing to warn about";
  EXPECT_EQ(service_.count("GET", "/auth/session"), 1u) << "the stored cookie is gone";
  EXPECT_EQ(third.close_and_wait(), 0);
}

TEST(SignInKeyring, TheRememberedSessionSurvivesARestartUntilLogout) {
  if (auto missing = test::missing_keyring_tool()) GTEST_SKIP() << *missing << " is not installed";
  auto result = test::run_in_keyring_session(
      "SignInCommands.DISABLED_InKeyringTheSessionSurvivesARestartUntilLogout", std::chrono::seconds(60));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace quarvel
