// The websocket client's side of RFC 6455, with the server's bytes written by hand from the
// RFC: the opening handshake it sends (4.1), the answers it must refuse or accept (4.1,
// 4.2.2), and the frames it must take or fail on (5, 7, 8).
#include <gtest/gtest.h>

#include "common/hashes.hpp"
#include "tutor_fixture.hpp"

namespace quarvel {
namespace {

using test::closed_event;
using test::error_event;
using test::kConnectionId;
using test::message_event;
using test::open_event;
using test::succeeded;
using test::TutorEvents;

class TutorRfc6455 : public test::TutorTest {
 protected:
  // Opens a connection and waits for "closed"; the events the page saw.
  std::vector<Json> session_events(const std::string& id) {
    TutorEvents events;
    EXPECT_TRUE(succeeded(open(id, events)));
    EXPECT_TRUE(events.wait_closed());
    return events.events();
  }
};

TEST(TutorStandInAccept, MatchesTheRfcExample) {
  // RFC 6455 1.3: the key of the sample handshake and its accept value.
  EXPECT_EQ(fake::websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(TutorRfc6455, TheOpeningHandshakeIsAVersion13UpgradeWithAFreshSixteenByteKey) {
  connect();
  ASSERT_TRUE(succeeded(close(kConnectionId)));
  connect();
  const auto handshakes = tutor_.handshakes();
  ASSERT_EQ(handshakes.size(), 2u);
  for (const auto& handshake : handshakes) {
    EXPECT_EQ(handshake.method, "GET");
    EXPECT_EQ(test::lower_text(handshake.header("upgrade")), "websocket");
    EXPECT_NE(test::lower_text(handshake.header("connection")).find("upgrade"), std::string::npos);
    EXPECT_EQ(handshake.header("sec-websocket-version"), "13");
    const auto key = base64_decode(handshake.header("sec-websocket-key"));
    ASSERT_TRUE(key.has_value()) << handshake.header("sec-websocket-key");
    EXPECT_EQ(key->size(), 16u);
    EXPECT_EQ(handshake.count("sec-websocket-extensions"), 0) << "no extension offered";
  }
  EXPECT_NE(handshakes[0].header("sec-websocket-key"), handshakes[1].header("sec-websocket-key"));
}

struct AnswerCase {
  const char* name;
  // The answer's head after the status line, given the accept value of the client's key.
  std::function<std::string(const std::string& accept)> head;
  const char* status_line = "HTTP/1.1 101 Switching Protocols";
  bool accepted = false;
};

std::string upgrade_fields(const std::string& accept) {
  return "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n";
}

TEST_F(TutorRfc6455, TheClientTakesOnlyAnAnswerThatCompletesTheHandshake) {
  const std::vector<AnswerCase> cases = {
      {"no subprotocol chosen", upgrade_fields, "HTTP/1.1 101 Switching Protocols", true},
      {"field names and the upgrade token in any case",
       [](const std::string& accept) {
         return "upgrade: WebSocket\r\nCONNECTION: keep-alive, Upgrade\r\nsec-websocket-accept: " + accept + "\r\n";
       },
       "HTTP/1.1 101 Switching Protocols", true},
      {"the offered tutor-v1 chosen",
       [](const std::string& accept) { return upgrade_fields(accept) + "Sec-WebSocket-Protocol: tutor-v1\r\n"; },
       "HTTP/1.1 101 Switching Protocols", true},
      {"the offered ticket chosen",
       [](const std::string& accept) {
         return upgrade_fields(accept) + "Sec-WebSocket-Protocol: " + test::kTicket + "\r\n";
       },
       "HTTP/1.1 101 Switching Protocols", true},
      {"status 200", upgrade_fields, "HTTP/1.1 200 OK"},
      {"status 403", upgrade_fields, "HTTP/1.1 403 Forbidden"},
      {"no Upgrade field",
       [](const std::string& accept) { return "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n"; }},
      {"an upgrade to another protocol",
       [](const std::string& accept) {
         return "Upgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n";
       }},
      {"no upgrade token in Connection",
       [](const std::string& accept) {
         return "Upgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: " + accept + "\r\n";
       }},
      {"no accept value", [](const std::string&) { return std::string("Upgrade: websocket\r\nConnection: Upgrade\r\n"); }},
      {"the accept value of another key",
       [](const std::string&) { return upgrade_fields(fake::websocket_accept("dGhlIHNhbXBsZSBub25jZQ==")); }},
      {"a subprotocol that was not offered",
       [](const std::string& accept) { return upgrade_fields(accept) + "Sec-WebSocket-Protocol: chat\r\n"; }},
      {"two subprotocols at once",
       [](const std::string& accept) {
         return upgrade_fields(accept) + "Sec-WebSocket-Protocol: tutor-v1, " + test::kTicket + "\r\n";
       }},
      {"an extension that was not offered",
       [](const std::string& accept) {
         return upgrade_fields(accept) + "Sec-WebSocket-Extensions: permessage-deflate\r\n";
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    tutor_.answer_handshakes_with([&](const fake::TutorHandshake& handshake) {
      const std::string accept = fake::websocket_accept(handshake.header("sec-websocket-key"));
      // After an accepted handshake the stand-in closes at once (status 1000).
      return std::string(row.status_line) + "\r\n" + row.head(accept) + "\r\n" + std::string("\x88\x02\x03\xe8", 4);
    });
    const auto events = session_events(kConnectionId);
    if (row.accepted) {
      EXPECT_EQ(events, (std::vector<Json>{open_event(), closed_event()}));
    } else {
      EXPECT_EQ(events, (std::vector<Json>{error_event("无法连接导师，请重新打开练习"), closed_event()}));
    }
  }
}

struct FrameCase {
  const char* name;
  std::string bytes;              // what the tutor sends once the connection is open
  std::vector<std::string> texts;  // the messages the page receives; none when it fails
  bool fails = false;             // ends with "导师连接中断，请重新打开练习"
  bool tutor_closes = false;      // ends with "closed" alone
};

std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

TEST_F(TutorRfc6455, TheClientTakesWellFormedFramesAndFailsOnProtocolFaults) {
  const std::string hello = "Hello";
  const std::vector<FrameCase> cases = {
      // 5.7: a single-frame unmasked text message.
      {"one unmasked text frame", bytes_of({0x81, 0x05}) + hello, {"Hello"}},
      // 5.7: a fragmented unmasked text message.
      {"two fragments", bytes_of({0x01, 0x03}) + "Hel" + bytes_of({0x80, 0x02}) + "lo", {"Hello"}},
      // 5.4: control frames may come between the fragments of a message.
      {"a ping between fragments",
       bytes_of({0x01, 0x03}) + "Hel" + bytes_of({0x89, 0x05}) + hello + bytes_of({0x80, 0x02}) + "lo",
       {"Hello"}},
      // 5.2: a 16-bit extended payload length.
      {"a 300-byte payload", bytes_of({0x81, 0x7e, 0x01, 0x2c}) + std::string(300, 'x'), {std::string(300, 'x')}},
      // 5.6: an empty text message is a message.
      {"an empty text frame", bytes_of({0x81, 0x00}), {""}},
      // 5.1: a client closes the connection on a masked frame from the server.
      {"a masked frame", bytes_of({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), {}, true},
      // 5.2: RSV bits without a negotiated extension fail the connection.
      {"RSV1 set", bytes_of({0xc1, 0x05}) + hello, {}, true},
      // 5.2: a reserved opcode fails the connection.
      {"opcode 0x3", bytes_of({0x83, 0x00}), {}, true},
      // 5.4: a continuation frame needs a message to continue.
      {"a continuation first", bytes_of({0x80, 0x02}) + "lo", {}, true},
      // 5.5: control frames are never fragmented ...
      {"a ping without FIN", bytes_of({0x09, 0x00}), {}, true},
      // ... and carry at most 125 bytes.
      {"a 126-byte ping", bytes_of({0x89, 0x7e, 0x00, 0x7e}) + std::string(126, 'p'), {}, true},
      // 5.5.1: a close body starts with a two-byte status code.
      {"a one-byte close body", bytes_of({0x88, 0x01, 0x00}), {}, true},
      // 7.4.1: 1005 must not appear in a close frame.
      {"close code 1005", bytes_of({0x88, 0x02, 0x03, 0xed}), {}, true},
      // 8.1: a text message must be valid UTF-8.
      {"invalid UTF-8", bytes_of({0x81, 0x02, 0xc3, 0x28}), {}, true},
      // Our limit: a frame that announces more than 256 KiB fails at its header.
      {"a frame announcing 262,145 bytes", bytes_of({0x81, 0x7f, 0, 0, 0, 0, 0, 0x04, 0x00, 0x01}), {}, true},
      // 5.5.1: the tutor closes with status 1000.
      {"a close frame", bytes_of({0x88, 0x02, 0x03, 0xe8}), {}, false, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const int ended_before = tutor_.sessions_ended();
    const std::size_t closes_before = tutor_.closes().size();
    auto events = connect();
    ASSERT_TRUE(succeeded(send(kConnectionId, script("raw", {{"base64", base64_encode(row.bytes)}}))));
    std::vector<Json> expected{open_event()};
    for (const auto& text : row.texts) expected.push_back(message_event(text));
    if (row.fails) {
      expected.push_back(error_event("导师连接中断，请重新打开练习"));
    } else if (!row.tutor_closes) {
      ASSERT_TRUE(events.wait_for("message", static_cast<int>(row.texts.size())));
      ASSERT_TRUE(succeeded(close(kConnectionId)));
    }
    expected.push_back(closed_event());
    ASSERT_TRUE(events.wait_closed());
    EXPECT_EQ(events.events(), expected);
    // Whatever close the core sent, in answer to the tutor's or on its own, has no status.
    ASSERT_TRUE(test::eventually([&] { return tutor_.sessions_ended() > ended_before; }));
    const auto closes = tutor_.closes();
    for (std::size_t i = closes_before; i < closes.size(); ++i) EXPECT_EQ(closes[i].code, 0);
    if (row.tutor_closes) {
      EXPECT_EQ(closes.size(), closes_before + 1) << "the tutor's close was answered";
    }
  }
  EXPECT_EQ(tutor_.pongs(), std::vector<std::string>{"Hello"}) << "the ping between fragments was answered";
}

// A tutor that breaks the protocol and then neither reads nor closes: the core does not wait
// for a closing handshake that will never come.
TEST_F(TutorRfc6455, AProtocolFaultEndsTheConnectionEvenWhenTheTutorThenFallsSilent) {
  auto raw = [](const std::string& bytes) { return script("raw", {{"base64", base64_encode(bytes)}, {"thenSilent", true}}); };
  const std::vector<std::pair<const char*, std::string>> faults = {
      {"RSV1 set", raw(bytes_of({0xc1, 0x05}) + "Hello")},
      {"a frame announcing 262,145 bytes", raw(bytes_of({0x81, 0x7f, 0, 0, 0, 0, 0, 0x04, 0x00, 0x01}))},
      {"a message of 262,145 bytes in frames", script("text", {{"bytes", 262'145}, {"thenSilent", true}})},
      {"invalid UTF-8", raw(bytes_of({0x81, 0x02, 0xc3, 0x28}))},
  };
  for (const auto& [name, text] : faults) {
    SCOPED_TRACE(name);
    auto events = connect();
    ASSERT_TRUE(succeeded(send(kConnectionId, text)));
    ASSERT_TRUE(events.wait_closed());
    EXPECT_EQ(events.events(),
              (std::vector<Json>{open_event(), error_event("导师连接中断，请重新打开练习"), closed_event()}));
  }
  // The slot is free again.
  connect();
}

}  // namespace
}  // namespace quarvel
