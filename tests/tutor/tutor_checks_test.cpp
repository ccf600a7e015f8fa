// What the tutor commands check before anything reaches the network, the handshake request
// they build, and the slot and mailbox that hold an open connection.
#include <gtest/gtest.h>

#include "support/auth_fixture.hpp"
#include "tutor/tutor_request.hpp"
#include "tutor_fixture.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using test::kConnectionId;
using test::kOtherConnectionId;
using test::kTicket;
using test::refusal;
using test::succeeded;
using test::TutorEvents;

// Adds nothing to TutorTest: each test gets the loopback tutor, a session signed in as "u1" on a
// manual clock, and a fresh tutor slot, and the fixture waits for each started connection task to
// end.
class TutorChecks : public test::TutorTest {};

// Each row breaks only one of the two shapes: the ticket must be 43 URL-safe base64 characters
// (kTicket has 43, so substr(1) gives 42 and appending "A" gives 44), and the id must be a UUID
// text.
TEST_F(TutorChecks, OpenRefusesIdsThatAreNoUuidAndMalformedTickets) {
  struct Row {
    const char* name;
    std::string id;
    std::string ticket;
  };
  // The "+", "/" and "=" rows drop one character to add one, so they keep 43 characters and fail
  // on the alphabet alone.
  const std::vector<Row> rows = {
      {"42-character ticket", kConnectionId, kTicket.substr(1)},
      {"44-character ticket", kConnectionId, kTicket + "A"},
      {"ticket with +", kConnectionId, "+" + kTicket.substr(1)},
      {"ticket with /", kConnectionId, kTicket.substr(1) + "/"},
      {"ticket with =", kConnectionId, kTicket.substr(1) + "="},
      {"empty ticket", kConnectionId, ""},
      {"id not a UUID", "practice-1", kTicket},
      {"empty id", "", kTicket},
      {"id with a group too short", "3f1c2a9e-8b7d-4e6f-a5c4-0d9e8f7a6b5", kTicket},
      {"id with a non-hex digit", "3f1c2a9e-8b7d-4e6f-a5c4-0d9e8f7a6b5g", kTicket},
      {"id braces without hyphens", "{3f1c2a9e8b7d4e6fa5c40d9e8f7a6b5c}", kTicket},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TutorEvents events;
    auto opened = open(row.id, events, row.ticket);
    ASSERT_FALSE(succeeded(opened));
    // A bad id gets the same refusal text as a bad ticket, so the page cannot tell which field
    // failed.
    EXPECT_EQ(refusal(opened), "导师连接凭证无效");
    // The refusal comes back as the call's answer, so the channel must stay silent.
    EXPECT_TRUE(events.events().empty());
  }
  // Checked once after all rows: no handshake at all proves these checks run before any connection
  // attempt.
  EXPECT_TRUE(tutor_.handshakes().empty());
}

// Braced upper case, 32 bare hex digits, the urn:uuid: prefix and the all-zero UUID each pass, and
// send and close use the same text as open, so the whole round trip works for every form.
TEST_F(TutorChecks, OpenTakesAUuidInAnyOfItsFourTextForms) {
  for (const std::string id : {"{3F1C2A9E-8B7D-4E6F-A5C4-0D9E8F7A6B5C}", "3f1c2a9e8b7d4e6fa5c40d9e8f7a6b5c",
                               "urn:uuid:3f1c2a9e-8b7d-4e6f-a5c4-0d9e8f7a6b5c", "00000000-0000-0000-0000-000000000000"}) {
    SCOPED_TRACE(id);
    TutorEvents events;
    ASSERT_TRUE(succeeded(open(id, events)));
    ASSERT_TRUE(events.wait_for("open"));
    // The loopback tutor echoes the text, so the "message" event shows the send went through.
    ASSERT_TRUE(succeeded(send(id, R"({"id":"kept as given"})")));
    ASSERT_TRUE(events.wait_for("message"));
    // Waiting for "closed" frees the single slot before the next form opens.
    ASSERT_TRUE(succeeded(close(id)));
    ASSERT_TRUE(events.wait_closed());
  }
}

// The stranger call has both a bad ticket and a foreign access id, yet gets the sign-in refusal,
// so the session check runs before the ticket check.
TEST_F(TutorChecks, TheSessionGateComesFirst) {
  TutorEvents events;
  auto stranger = open(kConnectionId, events, "bad ticket", "not-the-session");
  ASSERT_FALSE(succeeded(stranger));
  EXPECT_EQ(refusal(stranger), "AUTH_REQUIRED: 请先登录Quarvel");

  // 300 seconds on the test's clock make the session stale; open is then refused despite a good id
  // and ticket.
  clock_.advance(300s);
  auto stale = open(kConnectionId, events);
  ASSERT_FALSE(succeeded(stale));
  EXPECT_EQ(refusal(stale), "AUTH_REQUIRED: 请先登录Quarvel");
  // "not json" would fail the data check and no connection exists, so getting the sign-in refusal
  // shows the session gate also comes first for send.
  auto stale_send = send(kConnectionId, "not json");
  ASSERT_FALSE(succeeded(stale_send));
  EXPECT_EQ(refusal(stale_send), "AUTH_REQUIRED: 请先登录Quarvel");
  EXPECT_TRUE(tutor_.handshakes().empty());
}

TEST_F(TutorChecks, ASessionWithoutACookieMustSignInAgain) {
  (*auth().slot.lock())->cookie.reset();
  TutorEvents events;
  auto opened = open(kConnectionId, events);
  ASSERT_FALSE(succeeded(opened));
  EXPECT_EQ(refusal(opened), "AUTH_REQUIRED: 请先登录Quarvel");
}

TEST_F(TutorChecks, ACookieThatIsNoHeaderValueIsRefusedBeforeAnythingIsSent) {
  // The CR LF in the cookie passes sign-in; access_id_ now names this "u2" session, so the gate
  // passes and the refusal is the cookie one.
  access_id_ = test::sign_in(auth(), "u2", std::string("sessionId=abc\r\nX-Injected: 1"));
  TutorEvents events;
  auto opened = open(kConnectionId, events);
  ASSERT_FALSE(succeeded(opened));
  EXPECT_EQ(refusal(opened), "登录凭证无效");
  EXPECT_TRUE(tutor_.handshakes().empty());
}

TEST_F(TutorChecks, APoisonedSlotMakesOpenAndSendBusyAndCloseANoOp) {
  // While the slot cannot be locked, open and send answer the busy text, but close still reports
  // success, so the page never sees a failing close.
  test::poison(sockets().slot);
  TutorEvents events;
  auto opened = open(kConnectionId, events);
  ASSERT_FALSE(succeeded(opened));
  EXPECT_EQ(refusal(opened), "连接繁忙");
  auto sent = send(kConnectionId, "{}");
  ASSERT_FALSE(succeeded(sent));
  EXPECT_EQ(refusal(sent), "连接繁忙");
  EXPECT_TRUE(succeeded(close(kConnectionId)));
  close_all_tutor_sockets(sockets());  // does nothing, fails nothing
}

// Accepted text starts with "{" (no leading space, no array) and is 1 to 65,536 bytes; "{" plus
// 65,536 letters is 65,537 bytes and refused.
TEST_F(TutorChecks, SendTakesOneToSixtyFourKiBOfTextBeginningWithABrace) {
  auto events = connect();
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"empty", ""},
      {"a JSON array", "[1,2]"},
      {"white space first", " {}"},
      {"65,537 bytes", "{" + std::string(65'536, 'a')},
  };
  for (const auto& [name, data] : refused) {
    SCOPED_TRACE(name);
    auto sent = send(kConnectionId, data);
    ASSERT_FALSE(succeeded(sent));
    EXPECT_EQ(refusal(sent), "语音数据无效");
  }
  // 1 + 65,535 = 65,536 bytes, exactly 64 KiB, the largest accepted size.
  const std::string largest = "{" + std::string(65'535, 'a');
  ASSERT_TRUE(succeeded(send(kConnectionId, largest)));
  ASSERT_TRUE(events.wait_for("message"));
  EXPECT_EQ(events.events().back(), test::message_event(largest));
  // The tutor received only this text, so none of the refused sends left the program.
  EXPECT_EQ(tutor_.texts(), std::vector<std::string>{largest}) << "only the accepted text went out";
}

// Send needs the slot's entry to match both the id and the access id; three ways to miss it give
// the same closed-connection refusal.
TEST_F(TutorChecks, SendNeedsTheOpenConnectionOfThisAccessIdAndId) {
  auto none = send(kConnectionId, "{}");
  ASSERT_FALSE(succeeded(none));
  EXPECT_EQ(refusal(none), "导师连接已关闭");

  auto events = connect();
  auto other_id = send(kOtherConnectionId, "{}");
  ASSERT_FALSE(succeeded(other_id));
  EXPECT_EQ(refusal(other_id), "导师连接已关闭");

  // Another account signed in meanwhile: its own accessId passes the gate but owns no connection.
  access_id_ = test::sign_in(auth(), "u2");
  // The id matches the open connection, but the slot recorded u1's access id, not u2's.
  auto other_account = send(kConnectionId, "{}");
  ASSERT_FALSE(succeeded(other_account));
  EXPECT_EQ(refusal(other_account), "导师连接已关闭");
}

// A long session check keeps the first connection open across the second sign-in.
class TutorChecksSlowSessionCheck : public test::TutorTest {
 protected:
  TutorChecksSlowSessionCheck() : TutorTest(TutorLimits{.session_check = std::chrono::minutes(10)}) {}
};

// The one slot is taken by u1, so u2's open with another id gets the busy-connection refusal
// rather than opening a second connection.
TEST_F(TutorChecksSlowSessionCheck, AnotherAccountCannotOpenWhileAConnectionIsOpen) {
  auto events = connect();
  // A round trip: the check that follows "open" at once is behind us.
  ASSERT_TRUE(succeeded(send(kConnectionId, "{}")));
  ASSERT_TRUE(events.wait_for("message"));
  // Kept because close must name the access id the slot recorded, while access_id_ now holds u2's.
  const std::string first_access_id = access_id_;
  access_id_ = test::sign_in(auth(), "u2");
  TutorEvents second;
  auto opened = open(kOtherConnectionId, second);
  ASSERT_FALSE(succeeded(opened));
  EXPECT_EQ(refusal(opened), "已有导师连接，请先结束或暂停当前练习");
  EXPECT_TRUE(succeeded(close(kConnectionId, first_access_id)));  // no session check on close
  ASSERT_TRUE(events.wait_closed());
}

// request_for builds the request directly with tutor_request on a fresh AuthFixture for the given
// base, without the command path; web_origin_ fixes the origin the request reads from the
// environment.
class TutorRequestTest : public ::testing::Test {
 protected:
  static Result<TutorRequest> request_for(const std::string& base, std::string_view cookie = "sessionId=s1") {
    test::AuthFixture account(base);
    return tutor_request(*account.auth, cookie, kTicket);
  }

  test::ScopedEnv web_origin_{"QUARVEL_WEB_ORIGIN", "https://web.example.test"};
};

// An https base gives a secure request on port 443; a host header without a port shows the default
// port is left out, and the protocols header offers "tutor-v1" and then the ticket.
TEST_F(TutorRequestTest, AnHttpsBaseGivesWssOnTheSameHost) {
  auto request = request_for("https://account.example.test/");
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_TRUE(request->secure);
  EXPECT_EQ(request->host, "account.example.test");
  EXPECT_EQ(request->port, "443");
  EXPECT_EQ(request->host_header, "account.example.test");
  EXPECT_EQ(request->target, "/api/language-tutor/realtime");
  EXPECT_EQ(request->cookie, "sessionId=s1");
  EXPECT_EQ(request->origin, "https://web.example.test");
  EXPECT_EQ(request->protocols, "tutor-v1, Tk-0123456789_abcdefghijklmnopqrstuvwxyzABC");
}

// An explicit port is kept in host_header, while the default 80 for http is left out; an IPv6 host
// loses its brackets in host but keeps them in host_header.
TEST_F(TutorRequestTest, PortsAndLoopbackBasesKeepTheirHostField) {
  struct Row {
    std::string base;
    bool secure;
    std::string host;
    std::string port;
    std::string host_header;
  };
  const std::vector<Row> rows = {
      {"https://account.example.test:8443/", true, "account.example.test", "8443", "account.example.test:8443"},
      {"http://127.0.0.1:8080/", false, "127.0.0.1", "8080", "127.0.0.1:8080"},
      {"http://localhost/", false, "localhost", "80", "localhost"},
      {"http://[::1]:9000/", false, "::1", "9000", "[::1]:9000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.base);
    auto request = request_for(row.base);
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->secure, row.secure);
    EXPECT_EQ(request->host, row.host);
    EXPECT_EQ(request->port, row.port);
    EXPECT_EQ(request->host_header, row.host_header);
  }
}

TEST_F(TutorRequestTest, ACookieWithControlCharactersIsRefused) {
  // LF, NUL and DEL are each refused; the length 13 keeps the embedded NUL, which the C-string
  // constructor would otherwise cut off.
  for (const std::string& cookie : {std::string("sessionId=a\nb"), std::string("sessionId=a\0b", 13), std::string("sessionId=a\x7f")}) {
    auto request = request_for("https://account.example.test/", cookie);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error(), "登录凭证无效");
  }
}

TEST(TutorTicket, IsFortyThreeUrlSafeBase64Characters) {
  EXPECT_TRUE(is_tutor_ticket(kTicket));
  // Only the alphabet and the length count: 43 hyphens pass.
  EXPECT_TRUE(is_tutor_ticket(std::string(43, '-')));
  EXPECT_FALSE(is_tutor_ticket(std::string(42, 'a')));
  EXPECT_FALSE(is_tutor_ticket(std::string(44, 'a')));
  // 42 letters plus a non-ASCII character is refused.
  EXPECT_FALSE(is_tutor_ticket(std::string(42, 'a') + "é"));
}

// The slot holds at most one entry of id, access id and mailbox; close_tutor_socket empties it
// only when both match exactly, and then signals the mailbox's close.
TEST(TutorSlot, TakingTheSocketOutFiresItsCloseSignal) {
  TutorSockets sockets;
  auto mailbox = std::make_shared<TutorMailbox>();
  (*sockets.slot.lock())->emplace("id-1", "access-1", mailbox);

  // close_tutor_socket takes the access id first and the id second, the reverse of emplace's
  // order.
  close_tutor_socket(sockets, "access-1", "id-2");
  close_tutor_socket(sockets, "access-2", "id-1");
  close_tutor_socket(sockets, "ACCESS-1", "id-1");
  EXPECT_TRUE((*sockets.slot.lock())->has_value()) << "both must match, byte for byte";
  EXPECT_FALSE(mailbox->close_signalled());

  close_tutor_socket(sockets, "access-1", "id-1");
  EXPECT_FALSE((*sockets.slot.lock())->has_value());
  EXPECT_TRUE(mailbox->close_signalled());
}

// close_all_tutor_sockets ignores ids and access ids, and on an empty slot it just returns.
TEST(TutorSlot, CloseAllEmptiesTheSlotWhateverItHolds) {
  TutorSockets sockets;
  close_all_tutor_sockets(sockets);  // empty: nothing happens
  auto mailbox = std::make_shared<TutorMailbox>();
  (*sockets.slot.lock())->emplace("id-1", "access-1", mailbox);
  close_all_tutor_sockets(sockets);
  EXPECT_FALSE((*sockets.slot.lock())->has_value());
  EXPECT_TRUE(mailbox->close_signalled());
}

// Trace: 16 sends give 16 wakes; the refused 17th adds none; one receive frees a place, the next
// send makes 17, and signal_close makes 18 while also requesting stop on close_token.
TEST(TutorMailboxTest, HoldsSixteenTextsAndWakesTheConnectionForEach) {
  TutorMailbox mailbox;
  int wakes = 0;
  mailbox.set_waker([&] { ++wakes; });
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(mailbox.try_send("{" + std::to_string(i) + "}")) << i;
  EXPECT_FALSE(mailbox.try_send("{16}"));
  EXPECT_EQ(wakes, 16);
  EXPECT_EQ(mailbox.try_receive(), "{0}");
  EXPECT_TRUE(mailbox.try_send("{16}")) << "room again";
  mailbox.signal_close();
  EXPECT_EQ(wakes, 18);
  EXPECT_TRUE(mailbox.close_token().stop_requested());

  // After stop_receiving, try_send refuses even with free room.
  mailbox.stop_receiving();
  EXPECT_FALSE(mailbox.try_send("{}")) << "the connection has ended";
  // An empty waker leaves the second signal_close with nothing to wake, so the count stays at 18.
  mailbox.set_waker({});
  mailbox.signal_close();
  EXPECT_EQ(wakes, 18);
}

}  // namespace
}  // namespace quarvel
