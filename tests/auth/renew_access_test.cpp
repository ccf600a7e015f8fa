// Renewing a due session against the account service stand-in, with the injectable clock.
#include "auth/renew_access.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "auth/require_session.hpp"
#include "auth/reset_session.hpp"
#include "support/account_service_fixture.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using fake::CannedReply;

class RenewAccess : public test::AccountServiceTest {
 protected:
  RenewAccess() { service_.add_session("test-session", "user-1"); }

  std::size_t session_checks() const { return service_.count("GET", "/auth/session"); }

  static CannedReply session_reply(int status, Json body) {
    CannedReply canned;
    canned.status = status;
    canned.body = body.dump();
    return canned;
  }

  SessionSlot slot_copy() {
    auto slot = auth().slot.lock();
    SessionSlot copy = **slot;
    return copy;
  }
};

TEST_F(RenewAccess, AsksTheServiceOnlyFrom60SecondsAndKeepsTheAccessId) {
  const std::string access_id = test::sign_in(auth(), "user-1");
  auto store = require_session(auth(), access_id);
  ASSERT_TRUE(store.has_value());

  clock_.advance(59s);
  ASSERT_TRUE(renew_access(auth(), access_id).has_value());
  EXPECT_EQ(session_checks(), 0u) << "59 s: fresh, nothing sent";

  clock_.advance(1s);
  ASSERT_TRUE(renew_access(auth(), access_id).has_value());
  EXPECT_EQ(session_checks(), 1u) << "60 s: GET /auth/session";
  EXPECT_EQ(service_.requests().back().cookie, test::kTestCookie);
  EXPECT_FALSE(*session_needs_renewal(auth(), access_id)) << "confirmed just now";
  EXPECT_EQ(*require_session(auth(), access_id), *store) << "same store, same accessId";
  EXPECT_EQ(slot_copy().user["nickname"], "学习者") << "the user object of the confirming reply";

  clock_.advance(300s);
  EXPECT_EQ(test::error_of(require_session(auth(), access_id)), test::texts::kSignInRequired) << "stale";
  ASSERT_TRUE(renew_access(auth(), access_id).has_value()) << "a stale session still renews";
  EXPECT_EQ(session_checks(), 2u);
  EXPECT_EQ(*require_session(auth(), access_id), *store);
}

TEST_F(RenewAccess, TakesTheNewCookieTheServiceSets) {
  const std::string access_id = test::sign_in(auth(), "user-1");
  auto canned = session_reply(200, Json{{"success", true}, {"user", {{"id", "user-1"}}}});
  canned.set_cookies = {"sessionId=rotated; Path=/; HttpOnly"};
  service_.reply("GET", "/auth/session", canned);
  clock_.advance(60s);
  ASSERT_TRUE(renew_access(auth(), access_id).has_value());
  EXPECT_EQ(slot_copy().cookie, std::optional<std::string>("sessionId=rotated"));
}

TEST_F(RenewAccess, ARejectedRenewalEndsTheSession) {
  struct Case {
    const char* name;
    int status;
    Json body;
  };
  const std::vector<Case> cases = {
      {"401 with a message", 401, Json{{"message", "会话已失效"}}},
      {"success false", 200, Json{{"success", false}, {"user", {{"id", "user-1"}}}}},
      {"success as text", 200, Json{{"success", "true"}, {"user", {{"id", "user-1"}}}}},
      {"pending password step", 200, Json{{"success", true}, {"passwordAction", "SET"}, {"user", {{"id", "user-1"}}}}},
      {"password step false", 200, Json{{"success", true}, {"passwordAction", false}, {"user", {{"id", "user-1"}}}}},
      {"another user", 200, Json{{"success", true}, {"user", {{"id", "user-2"}}}}},
      {"numeric user id", 200, Json{{"success", true}, {"user", {{"id", 1}}}}},
      {"no user", 200, Json{{"success", true}}},
      {"not an object", 200, Json::array({true})},
  };
  for (const auto& c : cases) {
    const std::string access_id = test::sign_in(auth(), "user-1");
    const std::uint64_t before = test::current_generation(auth());
    service_.reply("GET", "/auth/session", session_reply(c.status, c.body));
    clock_.advance(60s);
    EXPECT_EQ(test::error_of(renew_access(auth(), access_id)), test::texts::kSignInRequired)
        << c.name << ": not the service's text";
    EXPECT_EQ(test::error_of(require_session(auth(), access_id)), test::texts::kSignInRequired) << c.name;
    const SessionSlot after = slot_copy();
    EXPECT_EQ(after.generation, before + 1) << c.name;
    EXPECT_EQ(after.store, nullptr) << c.name;
    EXPECT_EQ(after.cookie, std::optional<std::string>(test::kTestCookie)) << c.name << ": the cookie stays";
  }
}

TEST_F(RenewAccess, OtherFailuresLeaveTheSessionAsItWas) {
  struct Case {
    const char* name;
    CannedReply canned;
    std::string expected;
  };
  CannedReply empty_401 = session_reply(401, Json());
  empty_401.body = "";
  const std::vector<Case> cases = {
      {"401 without JSON", empty_401, "服务返回格式异常"},
      {"server error", session_reply(503, Json{{"message", "服务维护中"}}), "服务维护中"},
  };
  const std::string access_id = test::sign_in(auth(), "user-1");
  for (const auto& c : cases) {
    service_.reply("GET", "/auth/session", c.canned);
    clock_.advance(60s);
    EXPECT_EQ(test::error_of(renew_access(auth(), access_id)), c.expected) << c.name;
    EXPECT_TRUE(require_session(auth(), access_id).has_value()) << c.name << ": still signed in";
    EXPECT_EQ(test::current_generation(auth()), 0u) << c.name;
  }
}

TEST_F(RenewAccess, AReplyArrivingAfterAResetInstallsNothing) {
  const std::string access_id = test::sign_in(auth(), "user-1");
  service_.on_request([this](const fake::SeenRequest&) { reset_session(auth()); });
  clock_.advance(60s);
  EXPECT_EQ(test::error_of(renew_access(auth(), access_id)), test::texts::kSignInRequired);
  EXPECT_EQ(test::error_of(require_session(auth(), access_id)), test::texts::kSignInRequired) << "the reset stands";
  EXPECT_EQ(test::current_generation(auth()), 1u);
  EXPECT_EQ(slot_copy().store, nullptr);
  EXPECT_TRUE(slot_copy().user.is_null());
}

TEST_F(RenewAccess, ARejectionArrivingAfterAResetLeavesTheSlotAlone) {
  const std::string access_id = test::sign_in(auth(), "user-1");
  service_.reply("GET", "/auth/session", session_reply(200, Json{{"success", true}, {"user", {{"id", "user-2"}}}}));
  service_.on_request([this](const fake::SeenRequest&) {
    reset_session(auth());
    // A new sign-in happened meanwhile; the late rejection must not end it.
    test::sign_in(auth(), "user-3");
  });
  clock_.advance(60s);
  EXPECT_EQ(test::error_of(renew_access(auth(), access_id)), test::texts::kSignInRequired);
  const SessionSlot after = slot_copy();
  EXPECT_EQ(after.generation, 1u) << "advanced by the reset only";
  ASSERT_NE(after.store, nullptr);
  EXPECT_EQ(after.store->user_id, "user-3");
}

// Kept from an older build's slot: a session whose cookie is gone could never be renewed.
TEST_F(RenewAccess, ASessionWithoutACookieIsEndedWhenItIsDue) {
  const std::string access_id = test::sign_in(auth(), "user-1");
  {
    auto slot = auth().slot.lock();
    (*slot)->cookie.reset();
  }
  auto cookie = session_cookie(auth(), access_id);
  ASSERT_TRUE(cookie.has_value()) << "the gates still pass while it is fresh";
  EXPECT_FALSE(cookie->has_value());
  clock_.advance(60s);
  EXPECT_EQ(test::error_of(renew_access(auth(), access_id)), test::texts::kSignInRequired);
  EXPECT_EQ(session_checks(), 0u);
  EXPECT_EQ(slot_copy().store, nullptr) << "ended, so a new sign-in is possible";
  EXPECT_EQ(test::current_generation(auth()), 1u);
}

TEST_F(RenewAccess, ConcurrentRenewalsAskOnce) {
  const std::string access_id = test::sign_in(auth(), "user-1");
  auto slow = session_reply(200, Json{{"success", true}, {"user", {{"id", "user-1"}}}});
  slow.delay = 200ms;
  service_.reply("GET", "/auth/session", slow);
  clock_.advance(60s);
  std::vector<Status> results(4);
  {
    std::vector<std::jthread> callers;
    for (auto& result : results) callers.emplace_back([&] { result = renew_access(auth(), access_id); });
  }
  for (const auto& result : results) EXPECT_TRUE(result.has_value());
  EXPECT_EQ(session_checks(), 1u) << "the later callers find the session fresh";
}

TEST_F(RenewAccess, PoisonedLocksReadAsSignedOut) {
  const std::string access_id = test::sign_in(auth(), "user-1");
  clock_.advance(60s);
  test::poison(auth().account_operation);
  EXPECT_EQ(test::error_of(renew_access(auth(), access_id)), test::texts::kSignInRequired);
  EXPECT_EQ(session_checks(), 0u);
  EXPECT_EQ(test::error_of(renew_access(auth(), "another")), test::texts::kSignInRequired);
}

}  // namespace
}  // namespace quarvel
