// The sign-in operations against the account service stand-in, in-process: the status
// check with the remembered cookie, sign-in, the captcha and code requests, sign-out.
// The credential store is the in-memory double, told to fail where a test needs it.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "auth/require_session.hpp"
#include "auth/reset_session.hpp"
#include "auth/session_check.hpp"
#include "auth/sign_in.hpp"
#include "auth/sign_in_code.hpp"
#include "auth/sign_out.hpp"
#include "support/account_service_fixture.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"
#include "support/closed_port.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using fake::CannedReply;

// The account name under which every test reads and writes the credential store; each fixture
// stores its cookie text under this name together with kCredentialService.
constexpr const char* kAccount = "test-account";  // the fixture's credential entry
const Json kDemoPassword{{"phone", "13800000001"}, {"password", "Quarvel2024"}};

class SignIn : public test::AccountServiceTest {
 protected:
  // The in-memory store behind auth(); tests make its reads, writes or removals fail through
  // fail_reads, fail_writes and fail_removes.
  MemoryCredentialStore& store() { return *account_->credentials; }
  // Reads the entry straight from the store without going through auth(), so tests see what was
  // really written; nullopt means there is no entry.
  std::optional<std::string> stored() const { return account_->credentials->peek(kCredentialService, kAccount); }
  void keep_in_store(const std::string& text) { ASSERT_TRUE(store().write(kCredentialService, kAccount, text)); }

  // Copies the session slot while holding its lock and releases the lock on return, so the
  // assertions read a snapshot of the slot.
  SessionSlot slot_copy() {
    auto slot = auth().slot.lock();
    SessionSlot copy = **slot;
    return copy;
  }

  // "METHOD PATH" of every request so far.
  std::vector<std::string> sent() const {
    std::vector<std::string> lines;
    // The log keeps every request in arrival order, so the first entry is the first request sent.
    for (const auto& seen : service_.requests()) lines.push_back(seen.method + " " + seen.path);
    return lines;
  }

  // Signs the demo learner in by password; the status object.
  Json password_sign_in(bool remember) {
    // Fails the calling test but still returns, giving an empty Json on error, so callers that
    // index the result do not crash.
    auto status = sign_in(auth(), "password", kDemoPassword, remember);
    EXPECT_TRUE(status.has_value()) << (status ? "" : status.error());
    return status.value_or(Json());
  }
};

TEST_F(SignIn, ARememberedCookieIsReadOnceAndCheckedWithTheService) {
  service_.add_session("kept", "user-1");
  keep_in_store("sessionId=kept");

  // Sends the stored text as the Cookie header of a GET /auth/session, and builds the status from
  // the user the service returns.
  auto status = check_session(auth());
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_TRUE((*status)["accessId"].is_string()) << *status;
  EXPECT_EQ((*status)["user"]["id"], "user-1");
  EXPECT_EQ((*status)["remember"], true);
  EXPECT_TRUE((*status)["warning"].is_null());
  EXPECT_TRUE((*status)["passwordAction"].is_null());
  EXPECT_EQ((*status)["apiOrigin"], host_.base_url());
  ASSERT_EQ(sent(), std::vector<std::string>{"GET /auth/session"});
  EXPECT_EQ(service_.requests()[0].cookie, "sessionId=kept");

  // The store is read once per process: a credential written meanwhile is not picked up.
  keep_in_store("sessionId=changed");
  // The second check reuses the cookie read the first time, so it still sends "sessionId=kept" and
  // gets the same accessId.
  auto again = check_session(auth());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["accessId"], (*status)["accessId"]) << "same user, same store";
  EXPECT_EQ(service_.requests().back().cookie, "sessionId=kept");
}

TEST_F(SignIn, AStoredTextThatIsNoSessionCookieIsIgnoredAndLeftAlone) {
  struct Case {
    const char* name;
    std::string text;
    bool taken;
  };
  // A text is taken only if it starts with exactly "sessionId=" and is under 4,096 bytes: the
  // prefix is 10 bytes, so 10 + 4,085 = 4,095 is sent and 10 + 4,086 = 4,096 is not.
  const std::vector<Case> cases = {
      {"another cookie", "token=abc", false},
      {"the name alone", "sessionId", false},
      {"the name and '=' (10 bytes)", "sessionId=", true},
      {"4,095 bytes", "sessionId=" + std::string(4085, 'a'), true},
      {"4,096 bytes", "sessionId=" + std::string(4086, 'a'), false},
      {"leading space", " sessionId=abc", false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, because an auth object reads the store only once and would
    // otherwise keep the first case's cookie.
    test::AuthFixture fresh(host_.base_url(), clock_);
    ASSERT_TRUE(fresh.credentials->write(kCredentialService, kAccount, c.text));
    // The request count before the check shows whether this case sent anything.
    const std::size_t before = service_.requests().size();
    auto status = check_session(*fresh.auth);
    EXPECT_EQ(fresh.credentials->peek(kCredentialService, kAccount), c.text) << c.name << ": the entry is unchanged";
    if (c.taken) {
      // The stand-in does not know it: the check fails, and the cookie stays for the next try.
      ASSERT_FALSE(status.has_value()) << c.name;
      EXPECT_EQ(status.error(), "AUTH_REQUIRED: 登录已过期，请重新登录") << c.name;
      EXPECT_EQ(service_.requests().size(), before + 1) << c.name;
      EXPECT_EQ(service_.requests().back().cookie, c.text) << c.name;
      continue;
    }
    ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error();
    EXPECT_TRUE((*status)["accessId"].is_null()) << c.name;
    EXPECT_TRUE((*status)["warning"].is_null()) << c.name;
    EXPECT_EQ((*status)["remember"], false) << c.name;
    // Texts that are not taken give a plain signed-out status and send no request.
    EXPECT_EQ(service_.requests().size(), before) << c.name << ": nothing sent";
  }
}

TEST_F(SignIn, AStoreThatCannotBeReadLeavesAWarningAndNoSession) {
  // A failed read is reported as a warning inside a successful status, not as an error, and no
  // request goes out.
  store().fail_reads("secret service: the keyring is locked");
  auto status = check_session(auth());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)["warning"], "无法读取系统保存的登录状态，请重新登录");
  EXPECT_TRUE((*status)["accessId"].is_null());
  EXPECT_TRUE(sent().empty());

  // A sign-in clears the notice.
  store().fail_reads(std::nullopt);
  EXPECT_TRUE(password_sign_in(false)["warning"].is_null());
}

TEST_F(SignIn, AFailedCheckEndsTheSessionButKeepsTheCookieForTheNextTry) {
  service_.add_session("kept", "user-1");
  keep_in_store("sessionId=kept");
  auto first = check_session(auth());
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::string access_id = (*first)["accessId"].get<std::string>();

  // Replaces only the next session check with a 503; the error text is the message field of the
  // reply body.
  service_.reply_once("GET", "/auth/session", fake::json_reply(503, Json{{"message", "服务维护中"}}));
  auto failed = check_session(auth());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "服务维护中");
  // The accessId from the first check no longer works after the failed check.
  EXPECT_EQ(test::error_of(require_session(auth(), access_id)), test::texts::kSignInRequired)
      << "the session was reset";
  // The slot and the store both keep the cookie after the failure.
  EXPECT_EQ(slot_copy().cookie, std::optional<std::string>("sessionId=kept"));
  EXPECT_EQ(stored(), "sessionId=kept");

  // The next check sends the kept cookie again, and because the service still knows session
  // "kept", a new accessId is issued.
  auto back = check_session(auth());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE((*back)["accessId"].is_string()) << "signed in again without a new code";
}

TEST_F(SignIn, AnUnreachableServiceIsReportedAndTheCookieStays) {
  test::ClosedPort nobody;
  // A nonzero port shows that a port was really reserved and is now closed, so the connection is
  // refused.
  ASSERT_NE(nobody.port(), 0);
  test::AuthFixture offline(nobody.base_url(), clock_);
  ASSERT_TRUE(offline.credentials->write(kCredentialService, kAccount, "sessionId=kept"));
  auto status = check_session(*offline.auth);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "无法连接Quarvel服务，请检查网络后重试");
  auto slot = offline.auth->slot.lock();
  EXPECT_EQ((*slot)->cookie, std::optional<std::string>("sessionId=kept"));
  // The failed connection counts as one reset of the slot, so its generation reads 1.
  EXPECT_EQ((*slot)->generation, 1u) << "reset";
  EXPECT_EQ(offline.credentials->peek(kCredentialService, kAccount), "sessionId=kept");
}

TEST_F(SignIn, TheCheckWritesItsTimingLinesWhenAskedTo) {
  std::vector<std::string> lines;
  // Lines are written only when a callback is passed; this one collects them in order.
  const TimingLines timing = [&](std::string_view line) { lines.emplace_back(line); };
  ASSERT_TRUE(check_session(auth(), timing).has_value());
  EXPECT_EQ(lines, std::vector<std::string>{"session:start"}) << "no stored cookie: nothing more";

  password_sign_in(false);
  lines.clear();
  // Each request the service receives moves the test clock forward by 250 ms, so the time up to
  // the server's reply is 250 and the store read, which happens before sending, is 0.
  service_.on_request([this](const fake::SeenRequest&) { clock_.advance(250ms); });
  ASSERT_TRUE(check_session(auth(), timing).has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{"session:start", "session:credentials_ready_ms=0",
                                             "session:server_ready_ms=250"}));
}

TEST_F(SignIn, UnknownActionsAndLongBodiesAreRefusedBeforeAnythingChanges) {
  // Actions must match exactly: an empty name, upper case, a trailing space and other names are
  // all refused before any request.
  for (const char* action : {"", "SMS", "sms ", "login", "logout"}) {
    auto refused = sign_in(auth(), action, kDemoPassword, true);
    ASSERT_FALSE(refused.has_value()) << action;
    EXPECT_EQ(refused.error(), "不支持的登录操作") << action;
  }
  // {"p":"..."} is 8 bytes around the text.
  auto body_of = [](std::size_t bytes) { return Json{{"p", std::string(bytes - 8, 'x')}}; };
  auto too_long = sign_in(auth(), "password", body_of(4097), true);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "登录信息过长");
  // remember was passed as true but the slot still reads false, which shows the refusal came
  // before the slot changed.
  EXPECT_EQ(slot_copy().remember, false) << "nothing recorded";
  EXPECT_TRUE(sent().empty());

  // 4,096 bytes go out; the stand-in finds no phone in them.
  auto at_limit = sign_in(auth(), "password", body_of(4096), true);
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_EQ(at_limit.error(), "请输入正确的手机号");
  ASSERT_EQ(sent(), std::vector<std::string>{"POST /auth/password/login"});
  // The body is sent at its serialized size, so 4,096 bytes is the largest body allowed through.
  EXPECT_EQ(service_.requests()[0].body.size(), 4096u);
  EXPECT_EQ(service_.requests()[0].content_type, "application/json");
}

TEST_F(SignIn, EachActionPostsToItsPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sms", "/auth/login"},
      {"password", "/auth/password/login"},
      {"recover", "/auth/password/recovery"},
      {"complete", "/auth/password/complete"},
  };
  for (const auto& [action, path] : cases) {
    // The message names the action, so the error text proves which path answered.
    service_.reply_once("POST", path, fake::json_reply(400, Json{{"message", "拒绝：" + action}}));
    auto refused = sign_in(auth(), action, Json{{"k", action}}, false);
    ASSERT_FALSE(refused.has_value()) << action;
    EXPECT_EQ(refused.error(), "拒绝：" + action);
    EXPECT_EQ(service_.requests().back().path, path);
    // The body reaches the service exactly as the caller gave it, with nothing added.
    EXPECT_EQ(service_.requests().back().body, write_json(Json{{"k", action}})) << "forwarded as it came";
  }
}

TEST_F(SignIn, WhileSignedInASecondSignInIsRefused) {
  password_sign_in(true);
  const std::size_t before = service_.requests().size();
  // The refusal is local: no request is counted and the remember flag from the first sign-in
  // stays.
  auto again = sign_in(auth(), "password", kDemoPassword, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "请先退出当前账户");
  EXPECT_EQ(service_.requests().size(), before);
  EXPECT_TRUE(slot_copy().remember) << "unchanged";
}

TEST_F(SignIn, WithoutRememberTheStoredCookieGoesBeforeAnythingIsSent) {
  keep_in_store("sessionId=old");
  // The starting value "not sent" tells a hook that never ran apart from one that saw an empty
  // store.
  std::optional<std::string> stored_when_sent = "not sent";
  // Reads the store at the moment the service gets the request, to show the old cookie was already
  // removed by then.
  service_.on_request([&](const fake::SeenRequest&) { stored_when_sent = stored(); });
  const Json status = password_sign_in(false);
  EXPECT_EQ(stored_when_sent, std::nullopt);
  EXPECT_TRUE(status["accessId"].is_string());
  EXPECT_EQ(status["remember"], false);
  EXPECT_EQ(status["user"]["id"], "demo-learner");
  EXPECT_EQ(status["user"]["nickname"], "演示学习者");
  EXPECT_EQ(stored(), std::nullopt) << "a session not remembered is not written";
}

TEST_F(SignIn, AStoreThatRefusesTheRemovalStopsTheSignInBeforeSending) {
  keep_in_store("sessionId=old");
  // With removal failing, the sign-in stops before sending; the slot is left detached from the
  // store and marked restored, so the old entry is not read again.
  store().fail_removes("secret service: the keyring is locked");
  auto refused = sign_in(auth(), "password", kDemoPassword, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "无法移除先前保存的登录状态，请检查系统凭据权限后再试");
  EXPECT_TRUE(sent().empty());
  const SessionSlot slot = slot_copy();
  EXPECT_FALSE(slot.remember);
  EXPECT_TRUE(slot.restored) << "the old credential is not read any more";
  EXPECT_EQ(slot.store, nullptr);
}

TEST_F(SignIn, RememberKeepsTheNewCookieAndAStoreThatRefusesItOnlyWarns) {
  const Json status = password_sign_in(true);
  EXPECT_EQ(status["remember"], true);
  const auto cookie = slot_copy().cookie;
  // value_or gives readable text for the failure message when no cookie was set.
  ASSERT_TRUE(cookie && cookie->starts_with("sessionId=")) << cookie.value_or("none");
  EXPECT_EQ(stored(), cookie);
  // The slot records the same text it wrote to the store.
  EXPECT_EQ(slot_copy().stored, cookie);
  // Signing out first avoids the refusal of a second sign-in while one is active.
  ASSERT_TRUE(sign_out(auth()).has_value());

  // Write failures still leave a usable session; only remember turns false, a warning is added,
  // and nothing is stored.
  store().fail_writes("secret service: the keyring is locked");
  const Json warned = password_sign_in(true);
  EXPECT_TRUE(warned["accessId"].is_string()) << "the sign-in still succeeds";
  EXPECT_EQ(warned["remember"], false);
  EXPECT_EQ(warned["warning"], "系统未允许保存登录状态，本次登录仍可使用；关闭后需重新登录");
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(SignIn, APendingPasswordStepKeepsItsCookieForTheCompletion) {
  // This reply sets a cookie with a Path attribute but no session, and asks for a password step.
  service_.reply_once("POST", "/auth/login",
                      fake::asks_password_step("user-2", fake::set_password_action(), "sessionId=pending; Path=/"));
  auto pending = sign_in(auth(), "sms", Json{{"phone", "13800000002"}, {"code", "135790"}}, true);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  EXPECT_TRUE((*pending)["accessId"].is_null()) << "no session yet";
  EXPECT_EQ((*pending)["passwordAction"], fake::set_password_action());
  // The pending cookie is held in the slot but not written, even though remember was true.
  EXPECT_EQ(stored(), std::nullopt) << "a cookie without a session is not remembered";

  service_.reply_once("POST", "/auth/password/complete", fake::confirms_user("user-2", "sessionId=done; Path=/"));
  auto done = sign_in(auth(), "complete", Json{{"password", "Newcomer2024"}}, true);
  ASSERT_TRUE(done.has_value()) << done.error();
  // The completion sends the pending cookie with its attribute removed.
  EXPECT_EQ(service_.requests().back().cookie, "sessionId=pending");
  EXPECT_TRUE((*done)["accessId"].is_string());
  EXPECT_TRUE((*done)["passwordAction"].is_null());
  // Once the session exists, the new cookie is stored without its "; Path=/" attribute.
  EXPECT_EQ(stored(), "sessionId=done");
}

TEST_F(SignIn, SignOutForgetsTheSessionRemovesTheCookieAndTellsTheService) {
  const std::string access_id = password_sign_in(true)["accessId"].get<std::string>();
  const std::string cookie = *slot_copy().cookie;
  // Kept so the test can check that sign-out raises the generation by exactly one.
  const std::uint64_t generation = slot_copy().generation;
  {
    // Sets a warning by hand, inside a block so the lock is released before sign_out runs.
    auto slot = auth().slot.lock();
    (*slot)->warning = "一条提醒";
  }

  ASSERT_TRUE(sign_out(auth()).has_value());
  EXPECT_EQ(test::error_of(require_session(auth(), access_id)), test::texts::kSignInRequired);
  const SessionSlot slot = slot_copy();
  EXPECT_EQ(slot.cookie, std::nullopt);
  EXPECT_EQ(slot.stored, std::nullopt);
  EXPECT_FALSE(slot.remember);
  EXPECT_TRUE(slot.restored);
  EXPECT_EQ(slot.generation, generation + 1);
  EXPECT_EQ(slot.warning, std::optional<std::string>("一条提醒")) << "left alone";
  EXPECT_EQ(stored(), std::nullopt);
  const auto logout = service_.requests().back();
  EXPECT_EQ(logout.method + " " + logout.path, "POST /auth/logout");
  EXPECT_EQ(logout.body, "{}");
  EXPECT_EQ(logout.cookie, cookie);
  // substr(10) drops the 10-byte "sessionId=" prefix, leaving the session id the service tracks.
  EXPECT_FALSE(service_.has_session(cookie.substr(10)));

  // Signed out already: nothing to tell the service.
  const std::size_t before = service_.requests().size();
  // The second sign-out succeeds without a request, because there is no cookie left to send.
  ASSERT_TRUE(sign_out(auth()).has_value());
  EXPECT_EQ(service_.requests().size(), before);
}

TEST_F(SignIn, SignOutWhenTheCookieCannotBeRemovedStillSignsOut) {
  const std::string access_id = password_sign_in(true)["accessId"].get<std::string>();
  store().fail_removes("secret service: the keyring is locked");
  // Both the store removal and the service call fail; sign-out still ends the local session and
  // reports only the credential problem.
  service_.reply_once("POST", "/auth/logout", fake::json_reply(500, Json{{"message", "服务错误"}}));
  auto outcome = sign_out(auth());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "已退出本次登录，但系统凭据未清除，请在系统凭据管理中移除Quarvel登录状态");
  EXPECT_EQ(test::error_of(require_session(auth(), access_id)), test::texts::kSignInRequired);
  EXPECT_EQ(service_.count("POST", "/auth/logout"), 1u) << "told the service anyway";
}

TEST_F(SignIn, ASignInReplyArrivingAfterSignOutIsRefused) {
  // Holds the service's reply to the next sign-in, so the async call stays blocked inside sign_in
  // until release_hold.
  service_.hold_next("POST", "/auth/password/login");
  auto late = std::async(std::launch::async, [this] { return sign_in(auth(), "password", kDemoPassword, true); });
  // Waits up to 5 s until the request has reached the service, so the reset and sign-out surely
  // happen while the reply is pending.
  ASSERT_TRUE(service_.wait_until_held(5s));
  reset_session(auth());  // what the command does at once
  ASSERT_TRUE(sign_out(auth()).has_value());
  service_.release_hold();

  // The held reply arrives after the reset, so sign-in refuses it and keeps neither its cookie nor
  // a stored entry.
  auto outcome = late.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "AUTH_REQUIRED: 请先登录Quarvel");
  const SessionSlot slot = slot_copy();
  EXPECT_EQ(slot.store, nullptr);
  EXPECT_EQ(slot.cookie, std::nullopt) << "the late cookie is dropped";
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(SignIn, PoisonedLocksReadAsSignedOut) {
  // With the operation lock poisoned, the check and sign-in both report the sign-in-required error
  // instead of going on.
  test::poison(auth().account_operation);
  EXPECT_EQ(test::error_of(check_session(auth())), test::texts::kSignInRequired);
  EXPECT_EQ(test::error_of(sign_in(auth(), "password", kDemoPassword, false)), test::texts::kSignInRequired);
  ASSERT_TRUE(sign_out(auth()).has_value()) << "sign-out does not take the operation lock";
  test::poison(auth().slot);
  // sign_out does use the slot lock, so once that is poisoned it fails too.
  EXPECT_EQ(test::error_of(sign_out(auth())), test::texts::kSignInRequired);
  // None of the calls above reached the service.
  EXPECT_TRUE(sent().empty());
}

TEST_F(SignIn, TheChallengeTakesElevenDigitsAndOneOfTwoPurposes) {
  struct Case {
    std::string phone;
    std::string purpose;
  };
  // Only exactly eleven ASCII digits pass: ten or twelve digits, a space, a letter, full-width
  // digits and empty text are refused, and so is a purpose that is not an exact lower-case match.
  const std::vector<Case> refused = {
      {"1380000000", "login"},   {"138000000012", "login"}, {"1380000 001", "login"},
      {"1380000000a", "login"},  {"１３８00000001", "login"}, {"", "login"},
      {"13800000001", "signup"}, {"13800000001", ""},       {"13800000001", "Login"},
  };
  for (const auto& c : refused) {
    auto outcome = request_challenge(auth(), c.phone, c.purpose);
    ASSERT_FALSE(outcome.has_value()) << c.phone << " " << c.purpose;
    EXPECT_EQ(outcome.error(), "请输入正确的手机号") << c.phone << " " << c.purpose;
  }
  EXPECT_TRUE(sent().empty());

  // Signing in first gives the slot a cookie, so the test can show the challenge request leaves it
  // out.
  password_sign_in(false);
  const auto cookie = slot_copy().cookie;
  auto sets_cookie = fake::json_reply(200, Json{{"success", true}, {"data", {{"challengeId", "c1"}}}});
  // The reply sets a cookie, to show that request_challenge neither forwards nor keeps it.
  sets_cookie.set_cookies = {"sessionId=from-challenge"};
  service_.reply_once("GET", "/auth/captcha/challenge", sets_cookie);
  auto reply = request_challenge(auth(), "13800000001", "reset-password");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, (Json{{"success", true}, {"data", {{"challengeId", "c1"}}}})) << "unchanged";
  const auto seen = service_.requests().back();
  EXPECT_EQ(seen.path, "/auth/captcha/challenge");
  // Phone and purpose go out as query parameters in this order.
  EXPECT_EQ(seen.query, "phone=13800000001&purpose=reset-password");
  EXPECT_EQ(seen.cookie, "") << "sent without the session";
  EXPECT_EQ(slot_copy().cookie, cookie) << "its cookie is ignored";
}

TEST_F(SignIn, SendCodeTakesBodiesUpTo16KiBAndNoCookie) {
  password_sign_in(false);
  auto body_of = [](std::size_t bytes) { return Json{{"p", std::string(bytes - 8, 'x')}}; };
  const std::size_t before = service_.requests().size();
  // The code request allows larger bodies: body_of(16385) is one byte over the 16,384 limit and is
  // refused before sending.
  auto too_long = send_sign_in_code(auth(), body_of(16385));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "验证信息过长");
  EXPECT_EQ(service_.requests().size(), before);

  service_.reply_once("POST", "/auth/send-code", fake::json_reply(200, Json{{"success", true}}));
  ASSERT_TRUE(send_sign_in_code(auth(), body_of(16384)).has_value());
  const auto seen = service_.requests().back();
  EXPECT_EQ(seen.path, "/auth/send-code");
  EXPECT_EQ(seen.body.size(), 16384u);
  EXPECT_EQ(seen.cookie, "");

  // This body passes the local size check; the refusal text comes from the service's reply.
  auto refused = send_sign_in_code(auth(), Json{{"phone", "13800000001"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "不支持的验证用途") << "the service's own text";
}

}  // namespace
}  // namespace quarvel
