// The event-stream rules of MCP replies, whatever the pieces the body arrives in.
#include "local_agent/mcp/mcp_event_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

// One stream case: a label for failure messages, the raw bytes, and the data of each event the
// reader must hand on, in order.
struct Case {
  const char* name;
  std::string stream;
  std::vector<std::string> events;
};

// Feeds first_piece bytes, then the rest in pieces of piece bytes. collect records each event's
// data and returns true, so reading never stops early.
std::vector<std::string> read_in_pieces(std::string_view stream, std::size_t first_piece, std::size_t piece) {
  McpEventReader reader;
  std::vector<std::string> events;
  const McpEventReader::OnEvent collect = [&](std::string_view data) {
    events.emplace_back(data);
    return true;
  };
  // substr clamps a first_piece that is past the end. A split at 0 feeds an empty view, which must
  // also return true.
  EXPECT_TRUE(reader.feed(stream.substr(0, first_piece), collect));
  for (std::size_t at = first_piece; at < stream.size(); at += piece) {
    EXPECT_TRUE(reader.feed(stream.substr(at, piece), collect));
  }
  return events;
}

TEST(McpEventReader, ReadsEveryCaseAlikeWhereverThePiecesEnd) {
  // An empty expected list covers several cases: an event never closed by its blank line, a line
  // "data" with no colon, and field names differing in case, with extra letters or with a leading
  // blank.
  const Case cases[] = {
      {"blank after the colon", "data: a\n\n", {"a"}},
      {"no blank", "data:a\n\n", {"a"}},
      {"only one blank removed", "data:  a\n\n", {" a"}},
      {"CRLF lines", "data: a\r\n\r\n", {"a"}},
      {"a lone CR ends nothing", "data: a\rb\n\n", {"a\rb"}},
      {"only the CR right before the LF goes", "data: a\r\r\n\n", {"a\r"}},
      {"a line of one CR is no empty line", "data: a\n\r\r\ndata: b\n\n", {"a\nb"}},
      {"two data lines joined by LF", "data: a\ndata: b\n\n", {"a\nb"}},
      {"an empty data line after data", "data: a\ndata:\n\n", {"a\n"}},
      {"an empty data line first adds nothing", "data:\ndata: a\n\n", {"a"}},
      {"the priming event is skipped", "id: 7\ndata:\n\ndata: x\n\n", {"x"}},
      {"other fields and comments ignored", ": hi\nevent: message\nid: 3\nretry: 10\ndata: x\n\n", {"x"}},
      {"a four-byte line is not data", "data\n\n", {}},
      {"field names are exact", "DATA: a\n\ndatax: b\n\n data: c\n\n", {}},
      {"a byte-order mark hides the first line", "\xEF\xBB\xBF" "data: x\n\ndata: y\n\n", {"y"}},
      {"an event without its blank line is not over", "data: a\n", {}},
      {"empty lines between events", "\n\ndata: a\n\n\n\ndata: b\r\n\r\n", {"a", "b"}},
      {"multi-byte text", "data: 工具\n\n", {"工具"}},
  };
  for (const Case& c : cases) {
    // With a second piece size of size()+1, the rest always arrives in one feed. Each split from 0
    // to size() therefore tries every position of a single cut.
    for (std::size_t split = 0; split <= c.stream.size(); ++split) {
      EXPECT_EQ(read_in_pieces(c.stream, split, c.stream.size() + 1), c.events) << c.name << ", split at " << split;
    }
    // Byte by byte, a CR is parted from its LF and the three bytes of each Chinese character
    // arrive in separate feeds.
    EXPECT_EQ(read_in_pieces(c.stream, 0, 1), c.events) << c.name << ", byte by byte";
  }
}

TEST(McpEventReader, StopsWhereTheCallerSaysAndReadsNothingAfter) {
  McpEventReader reader;
  std::vector<std::string> events;
  // Returns false once it has been given "b", asking the reader to stop.
  const McpEventReader::OnEvent until_b = [&](std::string_view data) {
    events.emplace_back(data);
    return data != "b";
  };
  // feed returns false as soon as the callback does. The "c" event in the same piece is never
  // handed on.
  EXPECT_FALSE(reader.feed("data: a\n\ndata: b\n\ndata: c\n\n", until_b));
  EXPECT_EQ(events, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quarvel
