// The workspace gate: renewal when due, then the membership check with its 30 s cache.
#include "auth/require_workspace_access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "auth/require_session.hpp"
#include "support/account_service_fixture.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using fake::CannedReply;

// Each test starts with one session for user-1 that is signed in through the fixture's auth, so
// every check below runs as that user unless a test passes another access id.
class WorkspaceAccess : public test::AccountServiceTest {
 protected:
  WorkspaceAccess() {
    service_.add_session("test-session", "user-1");
    access_id_ = test::sign_in(auth(), "user-1");
  }

  // Counts the GET requests the fake service saw for one workspace; the tests tell a cache hit
  // (count unchanged) from a fresh membership check by this number.
  std::size_t checks(const std::string& workspace_id) const {
    return service_.count("GET", "/workspaces/" + workspace_id);
  }

  // Runs the gate for the fixture's signed-in caller; on success it yields that caller's
  // AccountStore.
  Result<std::shared_ptr<AccountStore>> check(const std::string& workspace_id) {
    return require_workspace_access(auth(), access_id_, workspace_id);
  }

  // Builds a canned service reply whose body is the given JSON serialized; status defaults to 200,
  // and tests change its delay or status where they need to.
  static CannedReply membership(Json body, int status = 200) {
    CannedReply canned;
    canned.status = status;
    canned.body = body.dump();
    return canned;
  }

  std::string access_id_;
};

TEST_F(WorkspaceAccess, ConcurrentChecksOfOneWorkspaceMakeOneRequest) {
  const Json data{{"id", "ws-1"}, {"status", "ACTIVE"}, {"membership", {{"status", "ACTIVE"}}}};
  CannedReply slow = membership(Json{{"success", true}, {"data", data}});
  slow.delay = 300ms;
  service_.reply("GET", "/workspaces/ws-1", slow);
  // Both results start as a failure, so a thread that never assigned its slot fails the has_value
  // assertion instead of passing silently.
  std::vector<Result<std::shared_ptr<AccountStore>>> results(2, fail(std::string("not run")));
  {
    // The jthreads join when this block ends, so the results are read only after both calls have
    // returned; the 300 ms delay keeps the first request in flight while the second caller
    // arrives, and a count of 1 shows the second call shared it.
    std::vector<std::jthread> callers;
    for (auto& result : results) callers.emplace_back([&] { result = check("ws-1"); });
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)->access_id, access_id_);
  }
  EXPECT_EQ(checks("ws-1"), 1u);
  EXPECT_EQ(service_.count("GET", "/auth/session"), 0u) << "a fresh session is not renewed";
}

TEST_F(WorkspaceAccess, TheCacheHoldsOneWorkspaceFor30Seconds) {
  // The first check asks the service, and that request must carry the fixture's cookie.
  ASSERT_TRUE(check("ws-A").has_value());
  EXPECT_EQ(service_.requests().back().cookie, test::kTestCookie);
  // At 29 s on the fake clock the cached pass is reused; at 30 s it has expired, so an entry lasts
  // strictly less than 30 s.
  clock_.advance(29s);
  ASSERT_TRUE(check("ws-A").has_value());
  EXPECT_EQ(checks("ws-A"), 1u) << "29 s: cached";
  clock_.advance(1s);
  ASSERT_TRUE(check("ws-A").has_value());
  EXPECT_EQ(checks("ws-A"), 2u) << "30 s: asked again";

  // The cache holds a single workspace: checking ws-B evicts ws-A, so the next ws-A check becomes
  // the third request even though ws-A's entry would still be fresh.
  ASSERT_TRUE(check("ws-B").has_value());
  ASSERT_TRUE(check("ws-A").has_value());
  EXPECT_EQ(checks("ws-A"), 3u) << "checking B replaced A";
  EXPECT_EQ(service_.count("GET", "/auth/session"), 0u);
}

TEST_F(WorkspaceAccess, RenewsADueSessionFirst) {
  // 60 s after sign-in the session is due, so the gate renews it with GET /auth/session before it
  // checks membership, as the request order shows.
  clock_.advance(60s);
  ASSERT_TRUE(check("ws-1").has_value());
  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/auth/session");
  EXPECT_EQ(seen[1].path, "/workspaces/ws-1");

  // A further 400 s leaves the session stale; the gate still renews it first and the check passes.
  clock_.advance(400s);
  ASSERT_TRUE(check("ws-1").has_value()) << "a stale session renews, then checks";
}

TEST_F(WorkspaceAccess, RefusesBadIdsWithoutAsking) {
  // 128 characters pass and 129 fail; the refused list also covers empty, space, slash, a path
  // step, a dot, non-ASCII and query text, and all of them are rejected before any request is
  // sent.
  const std::string longest(128, 'w');
  for (const std::string& id : {std::string(), longest + "x", std::string("ws 1"), std::string("ws/1"),
                                std::string("../x"), std::string("ws.1"), std::string("空间"), std::string("ws?x=1")}) {
    EXPECT_EQ(test::error_of(check(id)), test::texts::kWorkspaceIdInvalid) << id;
  }
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(check(longest).has_value());
  // Upper and lower case letters, digits, underscore and hyphen are all accepted.
  EXPECT_TRUE(check("Ws_09-az").has_value());
}

TEST_F(WorkspaceAccess, OnlyAnActiveMembershipOfThatWorkspacePasses) {
  // Builds a service reply with the given workspace id, workspace status and membership value, so
  // each refused case differs from a passing reply in one field.
  auto data = [](Json id, Json status, Json membership) {
    return Json{{"success", true}, {"data", {{"id", id}, {"status", status}, {"membership", membership}}}};
  };
  const Json active{{"status", "ACTIVE"}};
  const std::vector<std::pair<const char*, Json>> refused = {
      {"another workspace", data("ws-2", "ACTIVE", active)},
      {"archived workspace", data("ws-1", "ARCHIVED", active)},
      {"pending membership", data("ws-1", "ACTIVE", Json{{"status", "PENDING"}})},
      {"membership missing", Json{{"success", true}, {"data", {{"id", "ws-1"}, {"status", "ACTIVE"}}}}},
      {"membership as text", data("ws-1", "ACTIVE", "ACTIVE")},
      {"success false", Json{{"success", false}, {"data", data("ws-1", "ACTIVE", active)["data"]}}},
      {"lower-case status", data("ws-1", "active", active)},
      {"no data", Json{{"success", true}}},
  };
  // Each refused body is fetched afresh, so the request count equals the number of cases.
  for (const auto& [name, body] : refused) {
    service_.reply("GET", "/workspaces/ws-1", membership(body));
    EXPECT_EQ(test::error_of(check("ws-1")), test::texts::kWorkspaceNotAccessible) << name;
  }
  const std::size_t asked = checks("ws-1");
  EXPECT_EQ(asked, refused.size()) << "a refusal is never cached";

  // Trace with asked = 8: a passing check adds 1 and is cached; after 30 s that pass has expired,
  // so the ws-2 reply is fetched and refused (asked + 2); the next passing check fetches again,
  // giving asked + 3.
  service_.reply("GET", "/workspaces/ws-1", membership(data("ws-1", "ACTIVE", active)));
  ASSERT_TRUE(check("ws-1").has_value());
  service_.reply("GET", "/workspaces/ws-1", membership(data("ws-2", "ACTIVE", active)));
  clock_.advance(30s);
  EXPECT_EQ(test::error_of(check("ws-1")), test::texts::kWorkspaceNotAccessible);
  service_.reply("GET", "/workspaces/ws-1", membership(data("ws-1", "ACTIVE", active)));
  ASSERT_TRUE(check("ws-1").has_value());
  EXPECT_EQ(checks("ws-1"), asked + 3) << "the failed check emptied the cache";
}

TEST_F(WorkspaceAccess, AFailedCheckOfAnotherWorkspaceEmptiesTheCache) {
  // ws-A is cached first; the refusal for ws-B then clears it, so the later ws-A check asks again
  // within 30 s.
  ASSERT_TRUE(check("ws-A").has_value());
  service_.reply("GET", "/workspaces/ws-B", membership(Json{{"success", false}}));
  EXPECT_EQ(test::error_of(check("ws-B")), "你暂时无法访问这个工作空间");
  ASSERT_TRUE(check("ws-A").has_value());
  EXPECT_EQ(checks("ws-A"), 2u) << "the refusal of B dropped the cached A, within its 30 s";
}

TEST_F(WorkspaceAccess, A401PassesThroughAndKeepsTheSession) {
  // A 401 from the service surfaces as AUTH_REQUIRED followed by the service's own message, and
  // the session stays valid afterwards.
  service_.reply("GET", "/workspaces/ws-1", membership(Json{{"message", "请重新登录"}}, 401));
  EXPECT_EQ(test::error_of(check("ws-1")), "AUTH_REQUIRED: 请重新登录");
  EXPECT_TRUE(require_session(auth(), access_id_).has_value()) << "until a renewal or reset ends it";
}

TEST_F(WorkspaceAccess, ASignedOutCallerIsNeverChecked) {
  // An access id with no session fails with the sign-in text before any request is made, renewal
  // included.
  EXPECT_EQ(test::error_of(require_workspace_access(auth(), "another", "ws-1")), test::texts::kSignInRequired);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(WorkspaceAccess, APoisonedCacheFailsWithItsOwnText) {
  // Fetches the caller's store directly so the test can damage its workspace_check; the gate then
  // fails with its own text and sends nothing.
  auto store = require_session(auth(), access_id_);
  ASSERT_TRUE(store.has_value());
  test::poison((*store)->workspace_check);
  EXPECT_EQ(test::error_of(check("ws-1")), test::texts::kWorkspaceCheckFailed);
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace quarvel
