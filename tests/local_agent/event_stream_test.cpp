// The event-stream reader against the HTML standard's rules for parsing and interpreting an
// event stream, each case fed whole, byte by byte and split at every place.
#include "local_agent/model_reply/event_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

using Events = std::vector<std::string>;
using Error = EventStreamReader::Error;

struct Fed {
  Events events;
  std::optional<Error> error;
};

// Feeds every piece to one reader, so a line or event cut between pieces is joined by the reader's
// own state. The callback always returns true, so only the reader's own errors stop the feeding,
// and the events dispatched before an error are kept.
Fed feed_pieces(const std::vector<std::string_view>& pieces, EventStreamReader::Limits limits = {}) {
  EventStreamReader reader(limits);
  Fed fed;
  for (auto piece : pieces) {
    auto result = reader.feed(piece, [&](std::string_view data) {
      fed.events.emplace_back(data);
      return true;
    });
    // After the first error no later piece is fed, so events in those pieces never appear in the
    // result.
    if (!result) {
      fed.error = result.error();
      break;
    }
  }
  return fed;
}

// Every way of cutting the stream into one, two or single-byte pieces gives the same events.
void expect_events(std::string_view stream, const Events& expected, const char* name) {
  EXPECT_EQ(feed_pieces({stream}).events, expected) << name << ", whole";
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
  EXPECT_EQ(feed_pieces(bytes).events, expected) << name << ", byte by byte";
  // Each cut leaves both parts non-empty: a stream of 10 bytes is fed as 9 two-piece splits.
  // Errors are not checked here, only the events.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    EXPECT_EQ(feed_pieces({stream.substr(0, cut), stream.substr(cut)}).events, expected) << name << ", cut at " << cut;
  }
}

TEST(EventStream, ReadsTheStandardsExamples) {
  struct Case {
    const char* name;
    std::string_view stream;
    Events events;
  };
  // In the fourth case the first block has one empty data line, giving an empty event. The second
  // has two, giving "\n\n" with its last line feed dropped at dispatch, so "\n". The trailing
  // "data:" has no blank line after it and is never dispatched.
  const std::vector<Case> cases = {
      {"three messages, the second of two lines",
       "data: This is the first message.\n\n"
       "data: This is the second message, it\n"
       "data: has two lines.\n\n"
       "data: This is the third message.\n\n",
       {"This is the first message.", "This is the second message, it\nhas two lines.", "This is the third message."}},
      {"event types do not change the data",
       "event: add\ndata: 73857293\n\nevent: remove\ndata: 2153\n\nevent: add\ndata: 113411\n\n",
       {"73857293", "2153", "113411"}},
      {"comments and ids",
       ": test stream\n\ndata: first event\nid: 1\n\ndata:second event\nid\n\ndata:  third event\n\n",
       {"first event", "second event", " third event"}},
      {"a field name alone is a field with an empty value; the last block is never ended",
       "data\n\ndata\ndata\n\ndata:",
       {"", "\n"}},
      {"one space after the colon is dropped, and only one",
       "data:test\n\ndata: test\n\ndata:  test\n\n",
       {"test", "test", " test"}},
      {"a blank line with no data dispatches nothing", "\n\n: only a comment\n\nid: 7\nretry: 1000\n\n", {}},
      {"unknown fields and look-alikes are ignored", "Data: x\ndata : y\ndatum: z\nevent\n\ndata:kept\n\n", {"kept"}},
      {"a colon inside the value stays", "data: {\"a\":\"b:c\"}\n\n", {"{\"a\":\"b:c\"}"}},
  };
  // Each case runs whole, byte by byte and at every two-piece cut.
  for (const auto& c : cases) expect_events(c.stream, c.events, c.name);
}

TEST(EventStream, LinesEndInCrLfLfOrALoneCr) {
  struct Case {
    const char* name;
    std::string_view stream;
    Events events;
  };
  const std::vector<Case> cases = {
      {"CRLF", "data: a\r\ndata: b\r\n\r\n", {"a\nb"}},
      {"lone CR", "data: a\rdata: b\r\r", {"a\nb"}},
      {"mixed", "data: a\r\ndata: b\rdata: c\n\r\n", {"a\nb\nc"}},
      {"CR then LF is one end, CR CR two", "data: a\r\r\ndata: b\n\n", {"a", "b"}},
      {"a CR at a piece's end and the LF after it", "data: x\r\n\r\ndata: y\r\n\r\n", {"x", "y"}},
  };
  for (const auto& c : cases) expect_events(c.stream, c.events, c.name);
}

TEST(EventStream, DropsOneByteOrderMarkAtTheStartOnly) {
  expect_events(
      "\xEF\xBB\xBF"
      "data: a\n\n",
      {"a"}, "a leading mark");
  // Only the first mark is dropped, so the second joins the first field's name, that field is
  // unknown and ignored, and "a" is lost.
  expect_events(
      "\xEF\xBB\xBF\xEF\xBB\xBF"
      "data: a\n\ndata: b\n\n",
      {"b"}, "a second mark belongs to the field name");
  expect_events(
      "data: a\n\n\xEF\xBB\xBF"
      "data: b\n\n",
      {"a"}, "a mark later is text");
  expect_events(
      "\xEF\xBB"
      "data: a\n\ndata: b\n\n",
      {"b"}, "half a mark is text");
  // A line of the single byte is a field named by that byte with an empty value, ignored as
  // unknown.
  expect_events(
      "\xEF"
      "\n"
      "data: a\n\n",
      {"a"}, "a line of one mark byte is ignored");
}

// Returning false from the callback stops the reading after the first event, with the error
// stopped, so "2" is never seen.
TEST(EventStream, TheCallbackCanStopTheReading) {
  EventStreamReader reader;
  Events seen;
  auto result = reader.feed("data: 1\n\ndata: 2\n\n", [&](std::string_view data) {
    seen.emplace_back(data);
    return false;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::stopped);
  EXPECT_EQ(seen, Events{"1"});
}

TEST(EventStream, ALineMayHoldItsLimitWithItsLineEnd) {
  // The first limit is for a line and the second for an event's data. The line limit counts the
  // line end: 15 bytes plus LF make 16 and fit, while 15 plus CRLF make 17 and fail, even with the
  // LF in the next piece.
  const EventStreamReader::Limits limits{16, 1024};
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"15 bytes and LF", {": 3456789012345\n"}, true},
      {"16 bytes and LF", {": 34567890123456\n"}, false},
      {"14 bytes and CRLF", {": 345678901234\r\n"}, true},
      {"15 bytes and CRLF", {": 3456789012345\r\n"}, false},
      {"15 bytes and CRLF, the LF in the next piece", {": 3456789012345\r", "\n"}, false},
      {"15 bytes and a lone CR", {": 3456789012345\r", ": next\n"}, true},
      {"split over pieces, 16 bytes and LF", {": 34567", "890123456", "\n"}, false},
      {"16 bytes with no end yet", {": 34567890123456"}, true},
      {"17 bytes with no end yet", {": 345678901234567"}, false},
      {"17 bytes in two pieces with no end", {": 34567890", "1234567"}, false},
  };
  // Only whether the line limit was hit is checked; the events are not.
  for (const auto& c : cases) {
    auto fed = feed_pieces(c.pieces, limits);
    if (c.fits) {
      EXPECT_FALSE(fed.error.has_value()) << c.name;
    } else {
      ASSERT_TRUE(fed.error.has_value()) << c.name;
      EXPECT_EQ(*fed.error, Error::line_too_long) << c.name;
    }
  }
}

TEST(EventStream, AnEventsDataMayHoldItsLimitWithALineFeedAfterEachLine) {
  const EventStreamReader::Limits limits{1024, 8};
  auto fits = feed_pieces({"data: abc\ndata: def\n\n"}, limits);  // "abc\ndef\n": 8 bytes
  ASSERT_FALSE(fits.error.has_value());
  EXPECT_EQ(fits.events, Events{"abc\ndef"});
  // "abc\ndefg\n" is 9 bytes, one over the data limit of 8.
  auto over = feed_pieces({"data: abc\ndata: defg\n\n"}, limits);
  ASSERT_TRUE(over.error.has_value());
  EXPECT_EQ(*over.error, Error::data_too_long);
  // Each empty data line still adds a line feed to the data, so nine of them make 9 bytes and
  // fail.
  auto empty_lines = feed_pieces({"data\ndata\ndata\ndata\ndata\ndata\ndata\ndata\n\n"}, limits);
  ASSERT_FALSE(empty_lines.error.has_value()) << "eight empty data lines are eight bytes";
  auto one_more = feed_pieces({"data\ndata\ndata\ndata\ndata\ndata\ndata\ndata\ndata\n\n"}, limits);
  ASSERT_TRUE(one_more.error.has_value());
  EXPECT_EQ(*one_more.error, Error::data_too_long);
}

}  // namespace
}  // namespace quarvel
