// One call of the account service against the loopback stand-in: what goes out, and how
// every kind of reply comes back.
#include "auth/service_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/account_service_fixture.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using fake::CannedReply;

class ServiceRequest : public test::AccountServiceTest {
 protected:
  Result<ServiceReply> get(const std::string& path, std::chrono::seconds timeout = 15s) {
    return service_request(auth(), ServiceMethod::get, path, std::nullopt, std::nullopt, timeout);
  }

  // GET "/auth/probe" answered with `canned`.
  Result<ServiceReply> probe(CannedReply canned, std::chrono::seconds timeout = 15s) {
    service_.reply("GET", "/auth/probe", std::move(canned));
    return get("/auth/probe", timeout);
  }

  static CannedReply reply(int status, std::string body, std::string type = "application/json") {
    CannedReply canned;
    canned.status = status;
    canned.body = std::move(body);
    canned.content_type = std::move(type);
    return canned;
  }
};

TEST_F(ServiceRequest, SendsCookieBodyAndUserAgentAsGiven) {
  service_.reply("POST", "/auth/login", reply(200, R"({"success":true})"));
  const Json body{{"phone", "13800000000"}, {"code", "123456"}};
  auto answered =
      service_request(auth(), ServiceMethod::post, "/auth/login", body, std::string("sessionId=abc; x=1"), 15s);
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(answered->value, Json::parse(R"({"success":true})"));

  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].cookie, "sessionId=abc; x=1");
  EXPECT_EQ(seen[0].user_agent, "QuarvelDerudav/0.6.10");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(Json::parse(seen[0].body), body);

  auto challenge = get("/auth/captcha/challenge?phone=13800000000&purpose=login");
  ASSERT_TRUE(challenge.has_value()) << challenge.error();
  seen = service_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/auth/captcha/challenge");
  EXPECT_EQ(seen[1].query, "phone=13800000000&purpose=login");
  EXPECT_EQ(seen[1].cookie, "") << "no cookie unless given";
  EXPECT_EQ(seen[1].body, "");
}

TEST_F(ServiceRequest, MapsEveryKindOfReply) {
  struct Case {
    const char* name;
    CannedReply canned;
    Result<Json> expected;
  };
  const std::vector<Case> cases = {
      {"2xx JSON", reply(200, R"({"success":true,"n":1})"), Json::parse(R"({"success":true,"n":1})")},
      {"204 with JSON", reply(204, ""), fail(std::string(test::texts::kServiceReplyMalformed))},
      {"201 scalar", reply(201, " 7 "), Json(7)},
      {"502 HTML", reply(502, "<html>Bad gateway</html>", "text/html"),
       fail(std::string(test::texts::kServiceReplyMalformed))},
      {"401 empty", reply(401, ""), fail(std::string(test::texts::kServiceReplyMalformed))},
      {"200 not JSON", reply(200, "{\"a\":1} trailing"), fail(std::string(test::texts::kServiceReplyMalformed))},
      {"401 message", reply(401, R"({"message":"登录已过期"})"), fail("AUTH_REQUIRED: 登录已过期")},
      {"401 no message", reply(401, R"({"success":false})"), fail("AUTH_REQUIRED: 请求失败（401）")},
      {"400 list", reply(400, R"({"message":["手机号无效",3,"验证码错误"]})"), fail("手机号无效；验证码错误")},
      {"400 list without text", reply(400, R"({"message":[1,null]})"), fail("")},
      {"400 number", reply(400, R"({"message":42})"), fail("请求失败（400）")},
      {"403 message", reply(403, R"({"message":"无权访问"})"), fail("无权访问")},
      {"500 array body", reply(500, R"(["message"])"), fail("请求失败（500）")},
      {"302 not followed", reply(302, R"({"location":"elsewhere"})"), fail("请求失败（302）")},
  };
  for (const auto& c : cases) {
    auto answered = probe(c.canned);
    if (c.expected) {
      ASSERT_TRUE(answered.has_value()) << c.name << ": " << answered.error();
      EXPECT_EQ(answered->value, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(answered.has_value()) << c.name;
      EXPECT_EQ(answered.error(), c.expected.error()) << c.name;
    }
  }
}

TEST_F(ServiceRequest, ReadsAtMost512KiB) {
  // A JSON string of exactly n bytes.
  auto sized = [](std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };
  constexpr std::size_t kLimit = 524'288;
  auto largest = probe(reply(200, sized(kLimit)));
  ASSERT_TRUE(largest.has_value()) << largest.error();
  EXPECT_EQ(largest->value.get_ref<const std::string&>().size(), kLimit - 2);
  EXPECT_EQ(test::error_of(probe(reply(200, sized(kLimit + 1)))), test::texts::kServiceReplyTooLarge);
  EXPECT_EQ(test::error_of(probe(reply(400, sized(kLimit + 1)))), test::texts::kServiceReplyTooLarge);
}

TEST_F(ServiceRequest, PicksTheSessionCookieFromSetCookie) {
  struct Case {
    const char* name;
    std::vector<std::string> set_cookies;
    std::optional<std::string> expected;
  };
  const std::string longest = "sessionId=" + std::string(4085, 'x');
  const std::vector<Case> cases = {
      {"other first, then ours with attributes",
       {"theme=dark; Path=/", "sessionId=s1; Path=/; HttpOnly; Secure"},
       "sessionId=s1"},
      {"bare name and equals sign", {"sessionId="}, "sessionId="},
      {"name without equals sign", {"sessionId"}, std::nullopt},
      {"a byte above 0x7E is skipped", {"sessionId=\xc3\xa9t\xc3\xa9", "sessionId=s2"}, "sessionId=s2"},
      {"tab allowed", {"sessionId=a\tb; Path=/"}, "sessionId=a\tb"},
      {"4,095 bytes", {longest}, longest},
      {"4,096 bytes", {longest + "x", "sessionId=next"}, "sessionId=next"},
      {"another name first", {"xsessionId=1", "SESSIONID=2"}, std::nullopt},
      {"first of two", {"sessionId=one", "sessionId=two"}, "sessionId=one"},
  };
  for (const auto& c : cases) {
    CannedReply canned = reply(200, "{}");
    canned.set_cookies = c.set_cookies;
    auto answered = probe(canned);
    ASSERT_TRUE(answered.has_value()) << c.name << ": " << answered.error();
    EXPECT_EQ(answered->cookie, c.expected) << c.name;
  }
  CannedReply refused = reply(400, R"({"message":"no"})");
  refused.set_cookies = {"sessionId=dropped"};
  EXPECT_EQ(test::error_of(probe(refused)), "no") << "a refusal hands out no cookie";
}

TEST_F(ServiceRequest, NoReplyAndCutRepliesHaveTheirOwnTexts) {
  fake::ServiceHost closed;
  ASSERT_TRUE(closed.start());
  const std::string closed_base = closed.base_url();
  closed.stop();
  test::AuthFixture nowhere(closed_base);
  auto refused = service_request(*nowhere.auth, ServiceMethod::get, "/auth/session", std::nullopt, std::nullopt, 15s);
  EXPECT_EQ(test::error_of(refused), test::texts::kServiceUnreachable);

  CannedReply slow_head = reply(200, "{}");
  slow_head.delay = 1500ms;
  EXPECT_EQ(test::error_of(probe(slow_head, 1s)), test::texts::kServiceUnreachable)
      << "no head within the call's time-out";

  CannedReply stalled = reply(200, R"({"success":true,"padding":"....................."})");
  stalled.stall_after = 10;
  stalled.stall = 1500ms;
  EXPECT_EQ(test::error_of(probe(stalled, 1s)), test::texts::kServiceReplyInterrupted)
      << "the body did not finish in time";

  EXPECT_EQ(test::error_of(get("http://[oops/")), test::texts::kServicePathInvalid);
}

}  // namespace
}  // namespace quarvel
