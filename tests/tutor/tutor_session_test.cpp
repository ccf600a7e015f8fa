// A tutor connection's life against the stand-in: the handshake, the events the page sees,
// the limits, and every way it ends.
#include <gtest/gtest.h>

#include "auth/reset_session.hpp"
#include "main/run_event_hook.hpp"
#include "tutor_fixture.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using test::closed_event;
using test::error_event;
using test::kConnectionId;
using test::kOtherConnectionId;
using test::message_event;
using test::open_event;
using test::refusal;
using test::succeeded;
using test::TutorEvents;

class TutorSession : public test::TutorTest {};

// The events are compared with no wait, so connect() is relied on to return only after the open
// event has reached the page.
TEST_F(TutorSession, TheHandshakeCarriesTheCookieTheOriginAndBothSubprotocols) {
  auto events = connect();
  const auto handshakes = tutor_.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  const auto& handshake = handshakes[0];
  EXPECT_EQ(handshake.method, "GET");
  EXPECT_EQ(handshake.target, "/api/language-tutor/realtime");
  EXPECT_EQ(handshake.header("host"), "127.0.0.1:" + std::to_string(tutor_.port()));
  // Both subprotocols must arrive comma-joined in one header line, not as two repeated headers;
  // the count of one rules out the repeated form.
  EXPECT_EQ(handshake.count("sec-websocket-protocol"), 1);
  EXPECT_EQ(handshake.header("sec-websocket-protocol"), "tutor-v1, Tk-0123456789_abcdefghijklmnopqrstuvwxyzABC");
  EXPECT_EQ(handshake.header("cookie"), "sessionId=test-session");
  EXPECT_EQ(handshake.header("origin"), "https://web.example.test");
  EXPECT_EQ(handshake.header("sec-websocket-version"), "13");
  // The handshake alone yields exactly one page event, open, and nothing else.
  EXPECT_EQ(events.events(), std::vector<Json>{open_event()});
}

TEST_F(TutorSession, APageSeesOpenItsEchoesInOrderAndClosedWhenTheTutorCloses) {
  auto events = connect();
  // A send that is turned down still resolves, and carries a refusal text instead of success, so
  // each result is checked with succeeded().
  ASSERT_TRUE(succeeded(send(kConnectionId, R"({"turn":1})")));
  ASSERT_TRUE(succeeded(send(kConnectionId, R"({"turn":2,"text":"你好"})")));
  // Waits for two message events; the order of the list checked below then shows the echoes came
  // back in send order.
  ASSERT_TRUE(events.wait_for("message", 2));
  // script("close") is a text that tells the tutor to close from its side, unlike close(), which
  // closes from the app's side.
  ASSERT_TRUE(succeeded(send(kConnectionId, script("close"))));
  ASSERT_TRUE(events.wait_closed());

  // A close from the tutor gives closed with no error event before it.
  EXPECT_EQ(events.events(), (std::vector<Json>{open_event(), message_event(R"({"turn":1})"),
                                                message_event(R"({"turn":2,"text":"你好"})"), closed_event()}));
  // Once closed, a send on the old id is refused with a text rather than queued.
  auto late = send(kConnectionId, R"({"turn":3})");
  ASSERT_FALSE(succeeded(late));
  EXPECT_EQ(refusal(late), "导师连接已关闭");
  // Opening under a different id works, which shows the single connection slot was released when
  // the tutor closed.
  connect(kOtherConnectionId);  // the slot is free again
}

// 262'144 is 256 × 1024, the largest text that still arrives; 262'145 is one byte over.
TEST_F(TutorSession, AMessageOfExactly256KiBArrivesAndOneByteMoreEndsTheConnection) {
  auto events = connect();
  // The tutor is asked to send back a text of exactly this many bytes.
  ASSERT_TRUE(succeeded(send(kConnectionId, script("text", {{"bytes", 262'144}}))));
  ASSERT_TRUE(events.wait_for("message"));
  ASSERT_TRUE(succeeded(send(kConnectionId, script("text", {{"bytes", 262'145}}))));
  ASSERT_TRUE(events.wait_closed());

  const auto seen = events.events();
  // Four events: open, the full-size message, an error for the oversized one, and closed; the
  // oversized text is never delivered. On failure the event types are printed.
  ASSERT_EQ(seen.size(), 4u) << Json(events.types());
  EXPECT_EQ(seen[0], open_event());
  EXPECT_EQ(seen[1].value("type", ""), "message");
  // The delivered data keeps all 262'144 bytes, so nothing is cut at the limit.
  EXPECT_EQ(seen[1].value("data", "").size(), 262'144u);
  EXPECT_EQ(seen[2], error_event("导师连接中断，请重新打开练习"));
  EXPECT_EQ(seen[3], closed_event());
}

// A binary frame from the tutor ends the connection with the same error text as an oversized text,
// then closed.
TEST_F(TutorSession, ABinaryMessageEndsTheConnection) {
  auto events = connect();
  ASSERT_TRUE(succeeded(send(kConnectionId, script("binary"))));
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(events.events(),
            (std::vector<Json>{open_event(), error_event("导师连接中断，请重新打开练习"), closed_event()}));
}

// Only the tutor sees the pong; the page's events hold open and the later echo and nothing for the
// ping itself.
TEST_F(TutorSession, APingIsAnsweredWithItsPayloadAndTheConnectionGoesOn) {
  auto events = connect();
  ASSERT_TRUE(succeeded(send(kConnectionId, script("ping", {{"payload", "are you there"}}))));
  ASSERT_TRUE(test::eventually([&] { return !tutor_.pongs().empty(); }));
  EXPECT_EQ(tutor_.pongs(), std::vector<std::string>{"are you there"});
  // An echo after the ping shows the connection was not disturbed by it.
  ASSERT_TRUE(succeeded(send(kConnectionId, R"({"after":"ping"})")));
  ASSERT_TRUE(events.wait_for("message"));
  EXPECT_EQ(events.events(), (std::vector<Json>{open_event(), message_event(R"({"after":"ping"})")}));
}

// The tutor cuts the connection partway through a frame; the page gets the same error text as for
// a binary or oversized message, and later sends are refused as after an ordinary close.
TEST_F(TutorSession, ATutorThatDropsTheConnectionMidFrameGivesErrorThenClosed) {
  auto events = connect();
  ASSERT_TRUE(succeeded(send(kConnectionId, script("dropMidFrame"))));
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(events.events(),
            (std::vector<Json>{open_event(), error_event("导师连接中断，请重新打开练习"), closed_event()}));
  auto late = send(kConnectionId, R"({"x":1})");
  ASSERT_FALSE(succeeded(late));
  EXPECT_EQ(refusal(late), "导师连接已关闭");
}

TEST_F(TutorSession, TutorCloseSendsACloseFrameWithoutAStatusCode) {
  auto events = connect();
  // A close asked for by the app gives closed alone, with no error event before it.
  ASSERT_TRUE(succeeded(close(kConnectionId)));
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(events.events(), (std::vector<Json>{open_event(), closed_event()}));
  // The close frame may reach the tutor after the page has seen closed, so its arrival is polled
  // for.
  ASSERT_TRUE(test::eventually([&] { return !tutor_.closes().empty(); }));
  EXPECT_EQ(tutor_.closes()[0].code, 0) << "a close frame with no payload";
}

// A close must match both the connection id and the access id; one naming another connection or
// another access id still resolves as success but leaves this connection open, as the later echo
// shows.
TEST_F(TutorSession, TutorCloseWithAnotherIdOrAccessIdLeavesTheConnectionOpen) {
  auto events = connect();
  EXPECT_TRUE(succeeded(close(kOtherConnectionId)));
  EXPECT_TRUE(succeeded(close(kConnectionId, "someone-else")));
  ASSERT_TRUE(succeeded(send(kConnectionId, R"({"still":"open"})")));
  ASSERT_TRUE(events.wait_for("message"));
  EXPECT_EQ(events.events(), (std::vector<Json>{open_event(), message_event(R"({"still":"open"})")}));
}

// Only one tutor connection may exist at a time: a second open is refused with the same text
// whether its id differs from or equals the open one.
TEST_F(TutorSession, ASecondOpenIsRefusedWhileOneIsOpenThenAllowedAfterTutorClose) {
  auto first = connect();
  TutorEvents second;
  auto again = open(kOtherConnectionId, second);
  ASSERT_FALSE(succeeded(again));
  EXPECT_EQ(refusal(again), "已有导师连接，请先结束或暂停当前练习");
  auto same_id = open(kConnectionId, second);
  ASSERT_FALSE(succeeded(same_id));
  EXPECT_EQ(refusal(same_id), "已有导师连接，请先结束或暂停当前练习");
  // The refused page never receives any event.
  EXPECT_TRUE(second.events().empty());

  ASSERT_TRUE(succeeded(close(kConnectionId)));
  // Allowed at once, while the first may still be closing; its clean-up leaves the new one be.
  ASSERT_TRUE(succeeded(open(kOtherConnectionId, second)));
  // The first still reaches closed while the second opens and carries a message.
  ASSERT_TRUE(first.wait_closed());
  ASSERT_TRUE(second.wait_for("open"));
  ASSERT_TRUE(succeeded(send(kOtherConnectionId, R"({"second":true})")));
  ASSERT_TRUE(second.wait_for("message"));
}

TEST_F(TutorSession, ReopeningUnderTheSameIdWhileTheOldConnectionClosesKeepsTheNewOne) {
  auto first = connect();
  // The tutor stops reading, so the old connection's closing handshake runs to its 1 s limit.
  ASSERT_TRUE(succeeded(send(kConnectionId, script("stopReading"))));
  // Waiting until the tutor has recorded that one text makes sure it has stopped reading before
  // the close is asked for.
  ASSERT_TRUE(test::eventually([&] { return tutor_.texts().size() == 1; }));
  ASSERT_TRUE(succeeded(close(kConnectionId)));
  TutorEvents second;
  // Reopening under the same id is accepted at once, while the old connection is still closing.
  ASSERT_TRUE(succeeded(open(kConnectionId, second)));
  ASSERT_TRUE(first.wait_closed());
  ASSERT_TRUE(second.wait_for("open"));
  // The old task's clean-up has run by now and must have left the new connection in place.
  ASSERT_TRUE(succeeded(send(kConnectionId, R"({"second":true})")));
  ASSERT_TRUE(second.wait_for("message"));
  EXPECT_EQ(second.events(), (std::vector<Json>{open_event(), message_event(R"({"second":true})")}));
}

// clock_ is moved by hand; the ended session closes the connection with closed alone and a close
// frame with no payload to the tutor.
TEST_F(TutorSession, AnEndedSessionClosesTheConnectionWithoutAnError) {
  auto events = connect();
  clock_.advance(300s);  // no confirmation for 300 s: stale
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(events.events(), (std::vector<Json>{open_event(), closed_event()}));
  ASSERT_TRUE(test::eventually([&] { return !tutor_.closes().empty(); }));
  EXPECT_EQ(tutor_.closes()[0].code, 0);
}

TEST_F(TutorSession, SigningOutClosesTheConnectionWithoutAnError) {
  auto events = connect();
  // Signing out through the auth_logout command gives the same quiet close as a stale session.
  ASSERT_TRUE(succeeded(call("auth_logout", Json::object())));
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(events.events(), (std::vector<Json>{open_event(), closed_event()}));
  ASSERT_TRUE(test::eventually([&] { return !tutor_.closes().empty(); }));
  EXPECT_EQ(tutor_.closes()[0].code, 0) << "closed with a closing handshake";
}

TEST_F(TutorSession, AResetSessionAloneClosesTheConnectionAtTheNextCheck) {
  auto events = connect();
  // Only the auth state is reset, with no command and no clock change; the next session check
  // notices it and closes the connection.
  reset_session(auth());
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(events.events(), (std::vector<Json>{open_event(), closed_event()}));
}

TEST_F(TutorSession, ExitClosesTheConnection) {
  auto events = connect();
  // The exit run event closes the connection and ends the session too, so a later open is refused
  // with the sign-in text rather than the busy text.
  on_run_event(*app_, RunEvent::exit);
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(events.events(), (std::vector<Json>{open_event(), closed_event()}));
  TutorEvents next;
  auto opened = open(kOtherConnectionId, next);
  ASSERT_FALSE(succeeded(opened));
  EXPECT_EQ(refusal(opened), "AUTH_REQUIRED: 请先登录Quarvel") << "exit also ended the session";
}

TEST_F(TutorSession, APageThatStopsTakingMessagesEndsTheConnection) {
  // The predicate decides whether the page takes each event; here every message is turned down, so
  // the first echo cannot be delivered and the connection ends with an error, then closed.
  TutorEvents events([](const Json& event) { return event.value("type", "") != "message"; });
  ASSERT_TRUE(succeeded(open(kConnectionId, events)));
  ASSERT_TRUE(events.wait_for("open"));
  ASSERT_TRUE(succeeded(send(kConnectionId, R"({"x":1})")));
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(events.events(), (std::vector<Json>{open_event(), error_event("练习页面已关闭"), closed_event()}));
}

TEST_F(TutorSession, APageGoneBeforeOpenFreesTheSlot) {
  // A page that takes no event at all, not even open, so nothing is ever recorded in its list.
  TutorEvents gone([](const Json&) { return false; });
  ASSERT_TRUE(succeeded(open(kConnectionId, gone)));
  // Nothing reaches the page; the connection ends by itself and the slot empties.
  ASSERT_TRUE(test::eventually([&] { return tutor_.sessions_ended() == 1; }));
  TutorEvents next;
  // The open is retried until the slot has been freed.
  ASSERT_TRUE(test::eventually([&] { return succeeded(open(kOtherConnectionId, next)); }));
  ASSERT_TRUE(next.wait_for("open"));
}

// The tutor holds every handshake unanswered, so connections stay in the connecting state; the
// destructor releases them before teardown.
class TutorWhileConnecting : public test::TutorTest {
 protected:
  TutorWhileConnecting() { tutor_.hold_handshakes(true); }
  ~TutorWhileConnecting() override { tutor_.hold_handshakes(false); }
};

// While connecting, up to 16 texts wait in a queue and the seventeenth is refused with a busy
// text; once the handshake is released, all 16 arrive after open and in order.
TEST_F(TutorWhileConnecting, SixteenTextsWaitAndTheSeventeenthIsRefused) {
  TutorEvents events;
  ASSERT_TRUE(succeeded(open(kConnectionId, events)));
  // Confirms the handshake has reached the tutor and is being held before the sends begin.
  ASSERT_TRUE(test::eventually([&] { return tutor_.held() == 1; }));
  for (int i = 1; i <= 16; ++i) {
    ASSERT_TRUE(succeeded(send(kConnectionId, R"({"n":)" + std::to_string(i) + "}"))) << i;
  }
  auto seventeenth = send(kConnectionId, R"({"n":17})");
  ASSERT_FALSE(succeeded(seventeenth));
  EXPECT_EQ(refusal(seventeenth), "连接繁忙，请重新连接导师");

  tutor_.hold_handshakes(false);
  ASSERT_TRUE(events.wait_for("message", 16));
  std::vector<Json> expected{open_event()};
  for (int i = 1; i <= 16; ++i) expected.push_back(message_event(R"({"n":)" + std::to_string(i) + "}"));
  EXPECT_EQ(events.events(), expected);
}

// Closing during the handshake gives closed alone: no open and no error.
TEST_F(TutorWhileConnecting, TutorCloseAbandonsTheAttemptWithClosedAlone) {
  TutorEvents events;
  ASSERT_TRUE(succeeded(open(kConnectionId, events)));
  ASSERT_TRUE(test::eventually([&] { return tutor_.held() == 1; }));
  ASSERT_TRUE(succeeded(close(kConnectionId)));
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(events.events(), std::vector<Json>{closed_event()});
  auto late = send(kConnectionId, R"({"x":1})");
  ASSERT_FALSE(succeeded(late));
  EXPECT_EQ(refusal(late), "导师连接已关闭");
}

// The slot is taken already while the first connection is still connecting.
TEST_F(TutorWhileConnecting, ASecondOpenIsRefusedWhileTheFirstConnects) {
  TutorEvents events;
  ASSERT_TRUE(succeeded(open(kConnectionId, events)));
  TutorEvents second;
  auto again = open(kOtherConnectionId, second);
  ASSERT_FALSE(succeeded(again));
  EXPECT_EQ(refusal(again), "已有导师连接，请先结束或暂停当前练习");
}

// A handshake time limit of a fraction of a second stands in for the 18 s.
class TutorShortConnectLimit : public test::TutorTest {
 protected:
  // A connect limit of 300 ms with every handshake held, so the limit always runs out.
  TutorShortConnectLimit() : TutorTest(TutorLimits{.connect = 300ms}) { tutor_.hold_handshakes(true); }
  ~TutorShortConnectLimit() override { tutor_.hold_handshakes(false); }
};

// The time-out gives an error then closed, with no open before them.
TEST_F(TutorShortConnectLimit, ATutorThatNeverAnswersTheHandshakeTimesOut) {
  TutorEvents events;
  ASSERT_TRUE(succeeded(open(kConnectionId, events)));
  ASSERT_TRUE(events.wait_closed());
  EXPECT_EQ(events.events(), (std::vector<Json>{error_event("导师连接超时，请重试"), closed_event()}));
  EXPECT_EQ(tutor_.handshakes().size(), 1u) << "the handshake was sent and never answered";
}

// A send time limit of a fraction of a second stands in for the 5 s.
class TutorShortSendLimit : public test::TutorTest {
 protected:
  // A send limit of 300 ms; the connect limit keeps its default.
  TutorShortSendLimit() : TutorTest(TutorLimits{.send = 300ms}) {}
};

TEST_F(TutorShortSendLimit, ASendThatCannotFinishEndsTheConnection) {
  auto events = connect();
  // With the tutor no longer reading, written data piles up in the socket buffers.
  ASSERT_TRUE(succeeded(send(kConnectionId, script("stopReading"))));
  // Once the socket buffers are full a write cannot finish; texts refused meanwhile as a
  // full queue are simply sent again.
  const std::string text = "{" + std::string(65'535, ' ');
  // Each poll sends one more text and returns once closed has been seen, for up to 30 s.
  ASSERT_TRUE(test::eventually(
      [&] {
        (void)send(kConnectionId, text);
        return events.count("closed") == 1;
      },
      30s));
  const auto seen = events.events();
  // Exactly three events: open, an error and closed; no echoes arrive, because the tutor no longer
  // reads.
  ASSERT_EQ(seen.size(), 3u) << Json(events.types());
  // This error text is the short form, without the trailing clause of the other broken-connection
  // errors.
  EXPECT_EQ(seen[1], error_event("导师连接中断"));
  EXPECT_EQ(seen[2], closed_event());
}

}  // namespace
}  // namespace quarvel
