// The session checks: byte-equal accessId, a confirmation at most 299 whole seconds old
// for use, 60 s or older for a renewal.
#include "auth/require_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/reset_session.hpp"
#include "support/auth_fixture.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

class SessionChecks : public ::testing::Test {
 protected:
  ManualClock clock_;
  test::AuthFixture account_{test::kUnreachableServiceBase, clock_};
  AuthState& auth_ = *account_.auth;
};

TEST_F(SessionChecks, WithoutASessionEveryCheckRefuses) {
  for (const std::string& id : {std::string(), std::string("0b6f1c1e-5d3a-4c47-9a55-2f1b7e0c9d21")}) {
    EXPECT_EQ(test::error_of(require_session(auth_, id)), test::texts::kSignInRequired);
    EXPECT_EQ(test::error_of(session_cookie(auth_, id)), test::texts::kSignInRequired);
    EXPECT_EQ(test::error_of(session_needs_renewal(auth_, id)), test::texts::kSignInRequired);
  }
}

TEST_F(SessionChecks, AgeDecidesUseAndRenewalAtTheirEdges) {
  const std::string access_id = test::sign_in(auth_, "user-1");
  auto store = require_session(auth_, access_id);
  ASSERT_TRUE(store.has_value());

  struct Case {
    std::chrono::milliseconds age;
    bool usable;
    bool renewal_due;
  };
  const std::vector<Case> cases = {
      {0ms, true, false},      {59'999ms, true, false}, {60'000ms, true, true},
      {299'999ms, true, true}, {300'000ms, false, true}, {3'600'000ms, false, true},
  };
  auto elapsed = 0ms;
  for (const auto& c : cases) {
    clock_.advance(c.age - elapsed);
    elapsed = c.age;
    auto used = require_session(auth_, access_id);
    auto cookie = session_cookie(auth_, access_id);
    auto due = session_needs_renewal(auth_, access_id);
    if (c.usable) {
      ASSERT_TRUE(used.has_value()) << c.age.count();
      EXPECT_EQ(*used, *store) << "the same store, not a copy";
      ASSERT_TRUE(cookie.has_value()) << c.age.count();
      EXPECT_EQ(*cookie, std::optional<std::string>(test::kTestCookie));
    } else {
      EXPECT_EQ(test::error_of(used), test::texts::kSignInRequired) << c.age.count();
      EXPECT_EQ(test::error_of(cookie), test::texts::kSignInRequired) << c.age.count();
    }
    ASSERT_TRUE(due.has_value()) << "a stale session can still be renewed";
    EXPECT_EQ(*due, c.renewal_due) << c.age.count();
  }
  EXPECT_EQ(test::current_generation(auth_), 0u) << "checks change nothing";
}

TEST_F(SessionChecks, OnlyTheExactAccessIdPasses) {
  const std::string access_id = test::sign_in(auth_, "user-1");
  std::string upper = access_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& other : {upper, access_id + " ", " " + access_id, access_id.substr(1), std::string()}) {
    EXPECT_EQ(test::error_of(require_session(auth_, other)), test::texts::kSignInRequired) << other;
    EXPECT_EQ(test::error_of(session_cookie(auth_, other)), test::texts::kSignInRequired) << other;
    EXPECT_EQ(test::error_of(session_needs_renewal(auth_, other)), test::texts::kSignInRequired) << other;
  }
  EXPECT_TRUE(require_session(auth_, access_id).has_value());
}

TEST_F(SessionChecks, APoisonedSlotReadsAsSignedOutAndResetLeavesItAlone) {
  const std::string access_id = test::sign_in(auth_, "user-1");
  test::poison(auth_.slot);
  EXPECT_EQ(test::error_of(require_session(auth_, access_id)), test::texts::kSignInRequired);
  EXPECT_EQ(test::error_of(session_cookie(auth_, access_id)), test::texts::kSignInRequired);
  EXPECT_EQ(test::error_of(session_needs_renewal(auth_, access_id)), test::texts::kSignInRequired);
  reset_session(auth_);  // must neither fail nor block
  EXPECT_TRUE(auth_.slot.is_poisoned());
}

TEST_F(SessionChecks, ResetEndsTheSessionKeepsTheRestAndAdvancesTheGeneration) {
  const std::string access_id = test::sign_in(auth_, "user-1");
  auto held = require_session(auth_, access_id);
  ASSERT_TRUE(held.has_value());
  {
    auto slot = auth_.slot.lock();
    (*slot)->remember = true;
    (*slot)->warning = "w";
    (*slot)->password_action = Json("x");
  }
  reset_session(auth_);
  reset_session(auth_);
  EXPECT_EQ(test::error_of(require_session(auth_, access_id)), test::texts::kSignInRequired);
  auto slot = auth_.slot.lock();
  EXPECT_EQ((*slot)->generation, 2u);
  EXPECT_EQ((*slot)->store, nullptr);
  EXPECT_TRUE((*slot)->user.is_null());
  EXPECT_FALSE((*slot)->verified_at.has_value());
  EXPECT_EQ((*slot)->cookie, std::optional<std::string>(test::kTestCookie));
  EXPECT_TRUE((*slot)->remember);
  EXPECT_EQ((*slot)->warning, std::optional<std::string>("w"));
  EXPECT_EQ((*slot)->password_action, Json("x"));
  EXPECT_EQ((*held)->access_id, access_id) << "a holder keeps a usable store after the session ends";
}

}  // namespace
}  // namespace quarvel
