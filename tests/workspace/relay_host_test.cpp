// The relay in the real program: the headless command host, its set-up step reading the
// service addresses from the environment, and the stand-in services on loopback.
#include <gtest/gtest.h>

#include "common/hashes.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "services/relay_echo.hpp"
#include "support/command_host_client.hpp"
#include "support/eventually.hpp"
#include "support/raw_http_listener.hpp"
#include "support/scoped_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// Runs the account service and its relay echo on one loopback host and a media echo on another. It
// exports their addresses through the environment before any test starts the command host, so the
// host's set-up step reads them.
class RelayHost : public ::testing::Test {
 protected:
  RelayHost() {
    accounts_.install(services_);
    account_echo_.install(services_);
    media_echo_.install(media_);
    // Throwing here fails the test before any command host is started against a missing service.
    if (!services_.start() || !media_.start()) throw std::runtime_error("cannot bind a loopback port");
    base_ = std::make_unique<test::ScopedEnv>("QUARVEL_SERVICE_BASE", services_.base_url());
    media_origin_ =
        std::make_unique<test::ScopedEnv>("QUARVEL_MEDIA_ORIGIN", "http://127.0.0.1:" + std::to_string(media_.port()));
  }
  // Releases a reply held at "mid", so a held upstream handler can finish before the hosts stop.
  ~RelayHost() override {
    account_echo_.release("mid");
    services_.stop();
    media_.stop();
  }

  // Signs in through the host with a fixed session cookie and returns the accessId. A failed
  // sign-in is recorded as a test failure and returns "", which the callers check or pass on.
  std::string sign_in(test::CommandHostClient& host) {
    auto status = host.answer(host.host("sign_in", Json{{"userId", "u1"}, {"cookie", "sessionId=host-session"}}));
    EXPECT_TRUE(status && status->contains("ok")) << status.value_or(Json());
    return status ? (*status)["ok"].value("accessId", "") : "";
  }

  // The decoded body and the event types of a call's channel messages.
  static std::pair<std::string, std::vector<std::string>> events_of(const test::CommandHostClient& host, int id) {
    std::string body;
    std::vector<std::string> types;
    for (const Json& line : host.channel_messages(id)) {
      const Json& event = line["message"];
      types.push_back(event.value("type", ""));
      // A chunk that does not decode adds "?", so the body comparison fails instead of silently
      // losing bytes.
      if (types.back() == "chunk") body += base64_decode(event.value("data", "")).value_or("?");
    }
    return {body, types};
  }

  fake::AccountService accounts_;
  fake::RelayEcho account_echo_;
  fake::RelayEcho media_echo_;
  fake::ServiceHost services_;
  fake::ServiceHost media_;
  std::unique_ptr<test::ScopedEnv> base_;
  std::unique_ptr<test::ScopedEnv> media_origin_;
};

// A 300,000-byte download must arrive as headers, chunks and end, in order and byte-exact, with
// the session cookie sent upstream. A media request must reach the media host without any cookie.
TEST_F(RelayHost, StreamsAReplyInOrderAndKeepsTheCookieFromTheMediaHost) {
  test::CommandHostClient host;
  const std::string access_id = sign_in(host);
  ASSERT_FALSE(access_id.empty());

  const Json download{{"id", "d1"},
                      {"path", "/workspaces/w1/resources/r1/download?bytes=300000&seed=3"},
                      {"method", "GET"},
                      {"headers", Json::object()}};
  const int id = host.call("workspace_request", Json{{"accessId", access_id}, {"request", download}, {"channel", 5}});
  auto answer = host.answer(id, 10s);
  ASSERT_TRUE(answer && answer->contains("ok")) << answer.value_or(Json());
  // An "ok" of null means the reply was relayed to its end.
  EXPECT_TRUE((*answer)["ok"].is_null());
  const auto [body, types] = events_of(host, id);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "headers");
  EXPECT_EQ(types.back(), "end");
  // Rebuilds the bytes the echo sends for seed 3, one per index, to compare with the decoded
  // chunks.
  std::string expected(300'000, '\0');
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(fake::echo_pattern_byte(3, i));
  EXPECT_TRUE(body == expected) << "bytes lost or out of order";
  // Exactly one upstream request, and it carries the cookie given at sign-in.
  ASSERT_EQ(account_echo_.requests().size(), 1u);
  EXPECT_EQ(account_echo_.requests()[0].header("cookie"), "sessionId=host-session");

  const Json image{
      {"id", "i1"}, {"path", "/uploads/a.png"}, {"method", "GET"}, {"headers", Json::object()}, {"media", true}};
  auto media = host.run("workspace_request", Json{{"accessId", access_id}, {"request", image}, {"channel", 6}});
  ASSERT_TRUE(media && media->contains("ok")) << media.value_or(Json());
  ASSERT_EQ(media_echo_.requests().size(), 1u);
  EXPECT_EQ(media_echo_.requests()[0].path, "/uploads/a.png");
  // The session cookie goes only to the account service, never to the media origin.
  EXPECT_FALSE(media_echo_.requests()[0].has_header("cookie"));
  // The host must exit with status 0 once its input is closed.
  EXPECT_EQ(host.close_and_wait(), 0);
}

TEST_F(RelayHost, ACancelEndsARunningDownloadWithAbortError) {
  test::CommandHostClient host;
  const std::string access_id = sign_in(host);
  const Json download{{"id", "d1"},
                      {"path", "/workspaces/w1/resources/r1/download?bytes=1000000&hold=mid&holdAfter=40000"},
                      {"method", "GET"},
                      {"headers", Json::object()}};
  const int id = host.call("workspace_request", Json{{"accessId", access_id}, {"request", download}, {"channel", 5}});
  // Waits until the upstream is held at "mid" and exactly 40,000 bytes have reached the channel,
  // so the cancel lands mid-stream. Polling answer() reads what the host has written so far.
  ASSERT_TRUE(test::eventually(
      [&] {
        (void)host.answer(id, 20ms);  // reads what the host wrote so far
        return account_echo_.holding("mid") == 1 && events_of(host, id).first.size() == 40'000;
      },
      20s));

  // The cancel names the request id "d1", not the call id of the workspace_request.
  auto cancelled = host.run("workspace_cancel", Json{{"accessId", access_id}, {"id", "d1"}});
  ASSERT_TRUE(cancelled && cancelled->contains("ok")) << cancelled.value_or(Json());
  // Releasing only after the cancel lets the upstream send more. The body check below then shows
  // that none of it reached the channel.
  account_echo_.release("mid");
  auto answer = host.answer(id, 10s);
  ASSERT_TRUE(answer && answer->contains("err")) << answer.value_or(Json());
  EXPECT_EQ((*answer)["err"], "AbortError");
  const auto [body, types] = events_of(host, id);
  EXPECT_EQ(body.size(), 40'000u) << "no chunk after the cancel";
  // The channel's last message is an error event carrying the same AbortError as the answer.
  EXPECT_EQ(host.channel_messages(id).back()["message"], (Json{{"type", "error"}, {"message", "AbortError"}}));
  EXPECT_EQ(host.close_and_wait(), 0);
}

// The URL reader drops spaces at the end of an address and then resolves dot segments: a
// last segment of "..", or ".", followed by spaces would leave the route that was checked.
// Each variant is refused before anything is sent, on every origin; the upstreams are raw
// listeners that record whatever reaches them.
TEST(RelayHostAddresses, APathThatWouldLeaveItsCheckedRouteReachesNoUpstream) {
  // Each listener answers every request with this empty 204 and records the raw request text.
  const std::string answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  test::RawHttpListener account(answer);
  test::RawHttpListener web(answer);
  test::RawHttpListener media(answer);
  auto origin = [](const test::RawHttpListener& listener) {
    std::string base = listener.base_url();
    base.pop_back();  // an origin, without the "/"
    return base;
  };
  test::ScopedEnv base_env("QUARVEL_SERVICE_BASE", account.base_url());
  test::ScopedEnv web_env("QUARVEL_WEB_ORIGIN", origin(web));
  test::ScopedEnv media_env("QUARVEL_MEDIA_ORIGIN", origin(media));
  test::CommandHostClient host;
  auto status = host.answer(host.host("sign_in", Json{{"userId", "u1"}, {"cookie", "sessionId=host-session"}}));
  ASSERT_TRUE(status && status->contains("ok")) << status.value_or(Json());
  const std::string access_id = (*status)["ok"]["accessId"];

  // One refused address: its method, path and which flag, if any, sends it to the web or media
  // origin.
  struct Variant {
    const char* method;
    std::string path;
    const char* flag;  // "", "site" or "media"
  };
  const std::vector<Variant> variants = {
      // DELETE favorites/resources/... would reach DELETE /favorites/resources/, refused on purpose.
      {"DELETE", "/favorites/resources/interactive/.. ", ""},
      {"DELETE", "/favorites/resources/video/.. ", ""},
      {"DELETE", "/favorites/resources/interactive/..   ", ""},
      {"DELETE", "/favorites/resources/interactive/. ", ""},
      {"DELETE", "/favorites/.. ", ""},  // DELETE /
      {"POST", "/me/inbox/.. ", ""},     // POST /me/
      {"PUT", "/workspaces/w1/plans/.. ", ""},
      {"GET", "/api/language-tutor/conversations/.. ", ""},
      {"GET", "/api/catalog/courses/.. ", "site"},
      {"GET", "/api/catalog/videos/. ", "site"},
      {"GET", "/api/catalog/interactives/.. ", "site"},
      {"GET", "/uploads/.. ", "media"},  // GET / on the media host
      {"GET", "/uploads/. ", "media"},
  };
  // Each variant must be refused with the unsupported-address error while every listener is still
  // empty. Checking after each variant lets SCOPED_TRACE name the first one that got through.
  for (const Variant& variant : variants) {
    SCOPED_TRACE(std::string(variant.method) + " \"" + variant.path + "\" " + variant.flag);
    Json request{{"id", "v1"}, {"path", variant.path}, {"method", variant.method}, {"headers", Json::object()}};
    // An empty flag text leaves the request on the account service.
    if (*variant.flag != '\0') request[variant.flag] = true;
    auto answer = host.run("workspace_request", Json{{"accessId", access_id}, {"request", request}, {"channel", 5}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->value("err", Json()), Json("不支持的工作空间地址")) << *answer;
    EXPECT_EQ(account.requests(), std::vector<std::string>{});
    EXPECT_EQ(web.requests(), std::vector<std::string>{});
    EXPECT_EQ(media.requests(), std::vector<std::string>{});
  }

  // The same routes without the spaces reach their upstreams, so the listeners do hear.
  for (const auto& [path, flag] : std::vector<std::pair<std::string, std::string>>{
           {"/favorites/resources/interactive/x", ""}, {"/api/catalog/courses/7", "site"}, {"/uploads/a.png", "media"}}) {
    Json request{{"id", "v2"}, {"path", path}, {"method", "GET"}, {"headers", Json::object()}};
    if (!flag.empty()) request[flag] = true;
    // Each route without the trailing spaces must be relayed, which shows the listeners do record
    // what reaches them.
    auto answer = host.run("workspace_request", Json{{"accessId", access_id}, {"request", request}, {"channel", 6}});
    EXPECT_TRUE(answer && answer->contains("ok")) << path << ": " << answer.value_or(Json());
  }
  // Exactly one request per origin, all from the second loop, each with the path exactly as given.
  ASSERT_EQ(account.requests().size(), 1u);
  EXPECT_TRUE(account.requests()[0].starts_with("GET /favorites/resources/interactive/x HTTP/1.1\r\n"));
  ASSERT_EQ(web.requests().size(), 1u);
  EXPECT_TRUE(web.requests()[0].starts_with("GET /api/catalog/courses/7 HTTP/1.1\r\n"));
  ASSERT_EQ(media.requests().size(), 1u);
  EXPECT_TRUE(media.requests()[0].starts_with("GET /uploads/a.png HTTP/1.1\r\n"));
  EXPECT_EQ(host.close_and_wait(), 0);
}

}  // namespace
}  // namespace quarvel
