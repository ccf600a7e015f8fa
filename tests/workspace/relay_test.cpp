// The workspace relay end to end: the page's call through the dispatch, the stand-in
// services on loopback, and the events on the call's channel.
#include <gtest/gtest.h>

#include "auth/require_session.hpp"
#include "auth/reset_session.hpp"
#include "workspace/relay_fixture.hpp"
#include "workspace/requests.hpp"

namespace quarvel {
namespace {

using test::eventually;
using namespace std::chrono_literals;
// Only bounds a hang: setting up many connections on a busy machine may take a while.
constexpr auto kSetUpLimit = 20s;
using Shape = std::vector<std::string>;

// Builds the bytes the echo service is expected to send for a seed, one byte per index from
// fake::echo_pattern_byte, so a relayed body can be compared byte for byte; a size of zero gives
// an empty string.
std::string pattern_bytes(std::uint64_t seed, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(fake::echo_pattern_byte(seed, i));
  return bytes;
}

// The JSON the echo answered with.
Json echoed(const test::RelayCall& call) { return Json::parse(call.events.body()); }

// Waits for the call to settle and is true only when it resolved with JSON null; a rejection or
// any other answer gives false.
bool answered_null(const test::RelayCall& call) {
  auto answer = test::resolved_json(call.wait());
  return answer && answer->is_null();
}

// Waits for the call and gives the value it was rejected with, or nothing if it resolved.
std::optional<Json> rejection(const test::RelayCall& call) { return test::rejected_value(call.wait()); }

// Gives the tests below the setup of RelayTest under the name Relay; the echo services, access_id_
// and the relay helpers used below come from it.
class Relay : public test::RelayTest {};

// The account echo answers with JSON describing the request it received, so each check below
// compares one part of what the page sent with what arrived.
TEST_F(Relay, ForwardsMethodPathQueryHeadersAndBodyToTheAccountServiceWithTheCookie) {
  Json request{{"id", "send-1"},
               {"path", "/agent/chats/c1/messages/stream?draft=%20x&n=2"},
               {"method", "POST"},
               {"headers",
                {{"accept", "text/event-stream"},
                 {"content-type", "application/json"},
                 {"idempotency-key", "k-1"},
                 {"last-event-id", "41"}}},
               {"body", base64_encode(R"({"text":"你好"})")},
               {"cloudChat", true}};
  // relay() starts the call and collects its channel events; answered_null then waits for the
  // outcome.
  auto call = relay(request);
  ASSERT_TRUE(answered_null(*call));
  // A request without a media or site flag goes to the account service, and a successful reply
  // arrives as one headers event, some chunks and an end.
  EXPECT_EQ(call->events.shape(), (Shape{"headers", "chunk*", "end"}));
  const Json head = call->events.events().front();
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["headers"]["content-type"], "application/json");
  // The content-length of the head must equal the length of the reassembled chunks, so no part of
  // the body was lost.
  EXPECT_EQ(head["headers"]["content-length"], std::to_string(call->events.body().size()));

  const Json echo = echoed(*call);
  EXPECT_EQ(echo["method"], "POST");
  // The path and the query are split at the "?" and the query keeps its percent escapes as sent:
  // "%20" is not decoded.
  EXPECT_EQ(echo["path"], "/agent/chats/c1/messages/stream");
  EXPECT_EQ(echo["query"], "draft=%20x&n=2");
  // The cookie comes from the signed-in session and was not among the page's headers.
  EXPECT_EQ(echo["headers"]["cookie"], "sessionId=test-session");
  EXPECT_EQ(echo["headers"]["accept"], "text/event-stream");
  EXPECT_EQ(echo["headers"]["content-type"], "application/json");
  EXPECT_EQ(echo["headers"]["idempotency-key"], "k-1");
  EXPECT_EQ(echo["headers"]["last-event-id"], "41");
  // The relay sets its own user-agent on each forwarded request.
  EXPECT_EQ(echo["headers"]["user-agent"], "QuarvelDerudav/0.6.10");
  // A plain account request carries no origin header; only the revoke path below gets one.
  EXPECT_FALSE(echo["headers"].contains("origin"));
  EXPECT_EQ(echo["body"], base64_encode(R"({"text":"你好"})"));
}

// The page gives no headers, so the forwarded PATCH must not gain a content-type even though it
// has a body.
TEST_F(Relay, SendsABodyWithoutAContentTypeItWasNotGiven) {
  auto call = relay(Json{{"id", "r1"},
                         {"path", "/workspaces/w1/plans/p1/items"},
                         {"method", "PATCH"},
                         {"headers", Json::object()},
                         {"body", base64_encode("raw")}});
  ASSERT_TRUE(answered_null(*call));
  const Json echo = echoed(*call);
  EXPECT_EQ(echo["method"], "PATCH");
  EXPECT_EQ(echo["body"], base64_encode("raw"));
  EXPECT_FALSE(echo["headers"].contains("content-type")) << echo["headers"];

  // No "body" key at all: the DELETE reaches the service with an empty body.
  auto deleted =
      relay(Json{{"id", "r2"}, {"path", "/favorites/f1"}, {"method", "DELETE"}, {"headers", Json::object()}});
  ASSERT_TRUE(answered_null(*deleted));
  EXPECT_EQ(echoed(*deleted)["method"], "DELETE");
  EXPECT_EQ(echoed(*deleted)["body"], "");
}

// Three requests, one with the media flag, one with the site flag and one with neither; each echo
// service must see exactly one request, and only the account one carries the cookie.
TEST_F(Relay, TheCookieGoesOnlyToTheAccountService) {
  auto media = relay(Json{{"id", "m1"},
                          {"path", "/uploads/a.png?size=2"},
                          {"method", "GET"},
                          {"headers", {{"accept", "image/png"}}},
                          {"media", true}});
  ASSERT_TRUE(answered_null(*media));
  auto site = relay(Json{{"id", "s1"},
                         {"path", "/api/catalog/courses/7?page=1"},
                         {"method", "GET"},
                         {"headers", Json::object()},
                         {"site", true}});
  ASSERT_TRUE(answered_null(*site));
  auto account = relay(get("/workspaces/w1/resources?kind=all"));
  ASSERT_TRUE(answered_null(*account));

  // Each echo keeps the requests it received, so the counts also show no request went to the wrong
  // host.
  const auto media_seen = media_echo_.requests();
  ASSERT_EQ(media_seen.size(), 1u);
  EXPECT_EQ(media_seen[0].path, "/uploads/a.png");
  EXPECT_EQ(media_seen[0].query, "size=2");
  EXPECT_EQ(media_seen[0].header("accept"), "image/png");
  EXPECT_FALSE(media_seen[0].has_header("cookie"));

  const auto site_seen = web_echo_.requests();
  ASSERT_EQ(site_seen.size(), 1u);
  EXPECT_EQ(site_seen[0].path, "/api/catalog/courses/7");
  EXPECT_FALSE(site_seen[0].has_header("cookie"));

  const auto account_seen = account_echo_.requests();
  ASSERT_EQ(account_seen.size(), 1u);
  EXPECT_EQ(account_seen[0].path, "/workspaces/w1/resources");
  EXPECT_EQ(account_seen[0].header("cookie"), "sessionId=test-session");
}

// The revoke path is sent with the web host's origin as its origin header, together with the
// session cookie.
TEST_F(Relay, ARevokeCarriesTheWebOriginAsItsOrigin) {
  auto call = relay(
      Json{{"id", "c1"}, {"path", "/connectors/git-hub/revoke"}, {"method", "POST"}, {"headers", Json::object()}});
  ASSERT_TRUE(answered_null(*call));
  EXPECT_EQ(echoed(*call)["headers"]["origin"], origin_of(web_host_));
  EXPECT_EQ(echoed(*call)["headers"]["cookie"], "sessionId=test-session");
}

// The echo is told through the query which reply headers and status to use; of the headers it
// sends, X-Other is dropped and the others arrive lower-cased.
TEST_F(Relay, CopiesOnlyTheFourReplyHeadersWithVisibleAsciiValues) {
  auto call =
      relay(get("/workspaces/w1/library/x?bytes=3"
                "&header=Content-Disposition:attachment%3B%20filename%3D%22a.pdf%22"
                "&header=Retry-After:120&header=X-Other:1&status=503"));
  // A 503 resolves the call with null like a 200; the status only appears in the headers event.
  ASSERT_TRUE(answered_null(*call)) << "every status is relayed the same way";
  const Json head = call->events.events().front();
  // The content-disposition value is the percent-decoded query value; content-length and
  // content-type come from the echo's reply for three bytes.
  EXPECT_EQ(head, (Json{{"type", "headers"},
                        {"status", 503},
                        {"headers",
                         {{"content-disposition", "attachment; filename=\"a.pdf\""},
                          {"content-length", "3"},
                          {"content-type", "application/octet-stream"},
                          {"retry-after", "120"}}}}));

  // The "%C3%A9" bytes are not visible ASCII, so the whole content-disposition header is dropped
  // rather than altered.
  auto accented = relay(get("/workspaces/w1/library/y?bytes=1&header=Content-Disposition:inline%3B%20%C3%A9.pdf"));
  ASSERT_TRUE(answered_null(*accented));
  EXPECT_FALSE(accented->events.events().front()["headers"].contains("content-disposition"));
}

// With bytes=0 there is no chunk at all, and the end event carries only its type.
TEST_F(Relay, AnEmptyReplyGivesHeadersThenEnd) {
  auto call = relay(get("/workspaces/w1/review?bytes=0"));
  ASSERT_TRUE(answered_null(*call));
  EXPECT_EQ(call->events.shape(), (Shape{"headers", "end"}));
  EXPECT_EQ(call->events.events().back(), (Json{{"type", "end"}}));
}

// 33,554,432 bytes is 32 × 1,048,576, the largest reply relayed in full, and no chunk may exceed
// 32,768 bytes.
TEST_F(Relay, AReplyOfExactlyThirtyTwoMebibytesIsRelayedInChunksOfAtMost32KiB) {
  constexpr std::size_t kLimit = 33'554'432;
  auto call = relay(get("/workspaces/w1/resources/big/download?bytes=33554432&seed=5"));
  ASSERT_TRUE(answered_null(*call));
  EXPECT_EQ(call->events.shape(), (Shape{"headers", "chunk*", "end"}));
  EXPECT_TRUE(call->events.chunks_well_formed());
  EXPECT_LE(call->events.largest_chunk(), 32'768u);
  EXPECT_EQ(call->events.body().size(), kLimit);
  // The comparison sits inside EXPECT_TRUE, so a failure prints only the message and not two 32
  // MiB strings.
  EXPECT_TRUE(call->events.body() == pattern_bytes(5, kLimit)) << "bytes lost or out of order";
}

// One byte over the limit: the chunks already sent stay sent, and the call then ends with an error
// event instead of end.
TEST_F(Relay, OneByteOverThirtyTwoMebibytesEndsTheRequestAfterTheChunksSent) {
  auto call = relay(get("/workspaces/w1/resources/big/download?bytes=33554433&seed=6"));
  auto error = rejection(*call);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "服务返回的资料过大，请在网页版下载原文件");
  EXPECT_EQ(call->events.shape(), (Shape{"headers", "chunk*", "error"}));
  EXPECT_EQ(call->events.events().back(),
            (Json{{"type", "error"}, {"message", "服务返回的资料过大，请在网页版下载原文件"}}));
  const std::string body = call->events.body();
  // The body is cut before the byte that passes the limit, so it is more than 33,554,432 − 32,768
  // bytes and at most 33,554,432, and it must be an unbroken prefix of the pattern.
  EXPECT_GT(body.size(), 33'554'432u - 32'768u);
  EXPECT_LE(body.size(), 33'554'432u);
  EXPECT_TRUE(body == pattern_bytes(6, body.size()));
}

// 25,165,824 bytes is 24 × 1,048,576: a request body of that size is forwarded whole, and one byte
// more is refused before anything is sent.
TEST_F(Relay, ABodyOfExactly24MebibytesIsSentAndOneByteMoreIsRefused) {
  constexpr std::size_t kLimit = 25'165'824;
  auto fits = relay(Json{{"id", "up"},
                         {"path", "/workspaces/w1/resources/upload?bytes=0"},
                         {"method", "PUT"},
                         {"headers", {{"content-type", "application/octet-stream"}}},
                         {"body", base64_encode(pattern_bytes(1, kLimit))}});
  ASSERT_TRUE(answered_null(*fits));
  ASSERT_EQ(account_echo_.requests().size(), 1u);
  EXPECT_EQ(account_echo_.requests()[0].body.size(), kLimit);

  // The account echo still counts one request after this call, so the refusal happens before any
  // connection.
  auto over = relay(Json{{"id", "up"},
                         {"path", "/workspaces/w1/resources/upload?bytes=0"},
                         {"method", "PUT"},
                         {"headers", Json::object()},
                         {"body", base64_encode(pattern_bytes(1, kLimit + 1))}});
  auto error = rejection(*over);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "文件超过 24 MiB，请缩小后重试");
  EXPECT_EQ(account_echo_.requests().size(), 1u) << "nothing was sent";
}

// A 1,048,576-byte reply in 16,384-byte chunks, which the echo holds after 65,536 bytes, that is
// after four chunks.
TEST_F(Relay, CancelMidStreamEndsWithAbortErrorBeforeTheNextChunkAndFreesTheSlot) {
  auto download =
      start_relay(relay_args(get("/workspaces/w1/resources/v/stream?bytes=1048576&chunk=16384&hold=mid"
                                 "&holdAfter=65536",
                                 "dl-1")));
  // Everything before the hold has arrived: nothing is in flight when the cancel comes.
  ASSERT_TRUE(eventually([&] { return account_echo_.holding("mid") == 1 && download->events.body().size() == 65'536; },
                         kSetUpLimit));

  // Cancelling an id that is not running also resolves with null rather than failing.
  auto unknown = call("workspace_cancel", Json{{"accessId", access_id_}, {"id", "dl-2"}});
  ASSERT_TRUE(test::resolved_json(unknown).has_value());
  EXPECT_TRUE(test::resolved_json(unknown)->is_null());
  auto cancelled = call("workspace_cancel", Json{{"accessId", access_id_}, {"id", "dl-1"}});
  ASSERT_TRUE(test::resolved_json(cancelled).has_value());
  EXPECT_TRUE(test::resolved_json(cancelled)->is_null());
  // The chunk count is taken before the echo is released, so any chunk sent after the cancel would
  // raise it.
  const std::size_t chunks_at_cancel = download->events.chunks();
  account_echo_.release("mid");

  // The cancelled call is rejected with AbortError and its last event is the matching error.
  auto error = rejection(*download);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "AbortError");
  EXPECT_EQ(download->events.chunks(), chunks_at_cancel) << "no chunk after the cancel";
  EXPECT_EQ(download->events.events().back(), (Json{{"type", "error"}, {"message", "AbortError"}}));
  EXPECT_LT(download->events.body().size(), 1'048'576u);

  // The key is free again at once.
  auto again = relay(get("/workspaces/w1/resources/v/stream?bytes=10", "dl-1"));
  // The cancelled request has given up its id, so the same id runs again at once.
  EXPECT_TRUE(answered_null(*again));
}

// 24 held requests fill every slot, so the 25th is refused with the busy text as its only event;
// once one held request ends, the same extra request is accepted.
TEST_F(Relay, TheTwentyFifthConcurrentRequestIsRefusedUntilOneEnds) {
  std::vector<std::shared_ptr<test::RelayCall>> running;
  running.push_back(start_relay(relay_args(get("/workspaces/w1/tasks?hold=first", "held-0"))));
  // i runs from 1 to 23, so together with held-0 there are 24 running requests.
  for (int i = 1; i < 24; ++i) {
    running.push_back(start_relay(relay_args(get("/workspaces/w1/tasks?hold=busy", "held-" + std::to_string(i)))));
  }
  ASSERT_TRUE(
      eventually([&] { return account_echo_.holding("first") + account_echo_.holding("busy") == 24; }, kSetUpLimit));

  auto refused = relay(get("/workspaces/w1/tasks", "extra"));
  auto error = rejection(*refused);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "连接繁忙，请稍后重试");
  EXPECT_EQ(refused->events.events(), (std::vector<Json>{{{"type", "error"}, {"message", "连接繁忙，请稍后重试"}}}));

  account_echo_.release("first");
  // Waiting for held-0 to finish ensures its slot is free before the retry.
  ASSERT_TRUE(answered_null(*running[0]));
  auto accepted = relay(get("/workspaces/w1/tasks", "extra"));
  EXPECT_TRUE(answered_null(*accepted));

  // Releasing the 23 other requests lets every running call finish with null.
  account_echo_.release("busy");
  for (const auto& call : running) EXPECT_TRUE(answered_null(*call));
}

// A running request is keyed by its accessId and id, so a second "same" under the same accessId is
// refused with the busy text while the first is held.
TEST_F(Relay, TheSameIdRunsOncePerAccessId) {
  auto first = start_relay(relay_args(get("/workspaces/w1/tasks?hold=busy", "same")));
  ASSERT_TRUE(eventually([&] { return account_echo_.holding("busy") == 1; }, kSetUpLimit));

  auto twin = relay(get("/workspaces/w1/tasks", "same"));
  auto error = rejection(*twin);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "连接繁忙，请稍后重试");

  // Another accessId may use the id: it is registered, and then its session gate answers.
  auto other = start_relay(
      Json{{"accessId", "another-session"}, {"request", get("/workspaces/w1/tasks", "same")}, {"channel", 7}});
  // Under another accessId the id is not a duplicate; that request fails only because its session
  // is not signed in.
  auto gate = rejection(*other);
  ASSERT_TRUE(gate.has_value());
  EXPECT_EQ(*gate, "AUTH_REQUIRED: 请先登录Quarvel");

  account_echo_.release("busy");
  EXPECT_TRUE(answered_null(*first));
}

// A 401 from the account service is still relayed in full and resolves with null; only afterwards
// does require_session for this accessId fail with the gate text.
TEST_F(Relay, A401OfTheAccountServiceIsRelayedInFullAndThenEndsTheSession) {
  auto call = relay(get("/workspaces/w1/members?status=401"));
  ASSERT_TRUE(answered_null(*call));
  EXPECT_EQ(call->events.shape(), (Shape{"headers", "chunk*", "end"}));
  EXPECT_EQ(call->events.events().front()["status"], 401);
  EXPECT_EQ(echoed(*call)["path"], "/workspaces/w1/members");
  auto gate = require_session(auth(), access_id_);
  ASSERT_FALSE(gate.has_value());
  EXPECT_EQ(gate.error(), "AUTH_REQUIRED: 请先登录Quarvel");
}

// A 401 from the web origin or the media host is relayed the same way, but the session stays open.
TEST_F(Relay, A401OfTheWebOriginOrTheMediaHostLeavesTheSessionAlone) {
  auto site = relay(Json{
      {"id", "s"}, {"path", "/api/videos?status=401"}, {"method", "GET"}, {"headers", Json::object()}, {"site", true}});
  ASSERT_TRUE(answered_null(*site));
  EXPECT_EQ(site->events.events().front()["status"], 401);
  auto media = relay(Json{{"id", "m"},
                          {"path", "/uploads/x.png?status=401"},
                          {"method", "GET"},
                          {"headers", Json::object()},
                          {"media", true}});
  ASSERT_TRUE(answered_null(*media));
  EXPECT_EQ(media->events.events().front()["status"], 401);
  EXPECT_TRUE(require_session(auth(), access_id_).has_value());
}

// The event callback runs for each event; on end it resets the session and signs in again, so the
// old request's 401 handling comes after a new session exists and must leave that session open.
TEST_F(Relay, A401FromAnOldSessionLeavesANewSessionAlone) {
  // The user signs out and in again while the old request's last event is on its way.
  std::string new_access_id;
  auto call = start_relay(relay_args(get("/workspaces/w1/members?status=401")), [&](const Json& event) {
    if (event["type"] == "end") {
      reset_session(auth());
      new_access_id = test::sign_in(auth(), "u1");
    }
    // Returning true tells the relay the page took the event.
    return true;
  });
  ASSERT_TRUE(answered_null(*call));
  ASSERT_FALSE(new_access_id.empty());
  ASSERT_NE(new_access_id, access_id_);
  EXPECT_TRUE(require_session(auth(), new_access_id).has_value()) << "the new session was ended";
}

// The callback takes two events and refuses the third, so the request fails with the page-closed
// text after the headers and some chunks.
TEST_F(Relay, APageThatIsGoneEndsTheRequestAndFreesItsSlot) {
  int taken = 0;
  auto call = start_relay(relay_args(get("/workspaces/w1/study?bytes=200000&chunk=16384", "gone")),
                          [&](const Json&) { return ++taken < 3; });
  auto error = rejection(*call);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "页面已关闭");
  EXPECT_EQ(call->events.shape(), (Shape{"headers", "chunk*"}));
  // The id "gone" was freed when the request ended, so it runs again.
  auto again = relay(get("/workspaces/w1/study?bytes=1", "gone"));
  EXPECT_TRUE(answered_null(*again));
}

// The error event is checked from inside the event callback, so the running set is seen while the
// request still owns its key.
TEST_F(Relay, TheErrorEventGoesOutWhileTheRequestStillHoldsItsSlot) {
  auto requests = shell_->app->state<Requests>();
  ASSERT_NE(requests, nullptr);
  std::optional<bool> held_at_error;
  // A body that is not Base64 fails after the request has taken its slot.
  const Json request{{"id", "bad-body"}, {"path", "/workspaces/w1/tasks"}, {"method", "POST"},
                     {"headers", Json::object()}, {"body", "abc"}};
  // held_at_error stays empty if no error event arrives, which the comparison below also catches.
  auto call = start_relay(relay_args(request), [&](const Json& event) {
    if (event.value("type", "") == "error") {
      // If the running set cannot be locked, the slot counts as not held.
      auto running = requests->running.lock();
      held_at_error = running && (*running)->contains(request_key(access_id_, "bad-body"));
    }
    return true;
  });
  auto error = rejection(*call);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "请求内容无效");
  EXPECT_EQ(held_at_error, std::optional<bool>(true)) << "the slot was freed before the page heard of the error";
  // After the rejection the key must be gone from the running set.
  auto running = requests->running.lock();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE((*running)->contains(request_key(access_id_, "bad-body"))) << "freed once the request ended";
}

// breakAfter=5000 breaks the connection after the reply head was sent, which gives the text for a
// broken read and leaves headers as the first event.
TEST_F(Relay, ConnectionFailuresBeforeAndAfterTheReplyHeadHaveTheirOwnTexts) {
  auto broken = relay(get("/workspaces/w1/study?bytes=100000&chunk=1000&breakAfter=5000"));
  auto read_error = rejection(*broken);
  ASSERT_TRUE(read_error.has_value());
  EXPECT_EQ(*read_error, "连接中断；请刷新查看操作结果，不要重复提交");
  EXPECT_EQ(broken->events.events().front()["type"], "headers");

  // With the media host stopped no connection is made, so the call fails with the connect text as
  // its only event.
  media_host_.stop();
  auto unreachable = relay(
      Json{{"id", "m"}, {"path", "/uploads/a.png"}, {"method", "GET"}, {"headers", Json::object()}, {"media", true}});
  auto connect_error = rejection(*unreachable);
  ASSERT_TRUE(connect_error.has_value());
  EXPECT_EQ(*connect_error, "无法连接Quarvel，请检查网络后重试");
  EXPECT_EQ(unreachable->events.shape(), (Shape{"error"}));
}

// A request after the session ended fails with the gate text as its only event and never reaches
// the account service.
TEST_F(Relay, ASessionThatEndedFailsWithTheGateText) {
  reset_session(auth());
  auto call = relay(get("/workspaces/w1/study"));
  auto error = rejection(*call);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "AUTH_REQUIRED: 请先登录Quarvel");
  EXPECT_EQ(call->events.events(),
            (std::vector<Json>{{{"type", "error"}, {"message", "AUTH_REQUIRED: 请先登录Quarvel"}}}));
  EXPECT_TRUE(account_echo_.requests().empty());
}

// An extra "timeout" key fails argument parsing with a message naming the field, before any event
// goes out.
TEST_F(Relay, ARequestWithAKeyOutsideItsFieldsIsAnArgumentErrorWithoutEvents) {
  Json request = get("/workspaces/w1/study");
  request["timeout"] = 5;
  auto call = relay(request);
  auto error = rejection(*call);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "invalid args `request` for command `workspace_request`: unknown field `timeout`");
  EXPECT_TRUE(call->events.events().empty());
}

}  // namespace
}  // namespace quarvel
