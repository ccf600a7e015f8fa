#pragma once
// The event-stream reader of MCP replies, fed the body piece by piece as it arrives:
//   - a line ends at LF; one CR right before the LF is dropped; a lone CR ends nothing;
//   - a line that begins "data:" adds the rest of the line (without one blank right after
//     the colon) to the event's data, after an LF when the data is not empty yet;
//   - an empty line ends the event; an event whose data is empty (as a stream's priming
//     event, an id with an empty data line) is skipped;
//   - every other line (event, id, retry, comments) is ignored. No byte-order mark is
//     removed: a stream that begins with one loses its first line.
// Data lines go straight into the event's buffer, so a reply is held once, however small
// the pieces. The caller bounds the whole body.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quarvel {

class McpEventReader {
 public:
  // Called with each event's data; false stops the reading (feed then returns false too).
  using OnEvent = std::function<bool(std::string_view data)>;

  // Reads one more piece of the body. False when on_event asked to stop; the rest of the
  // piece is then left unread.
  bool feed(std::string_view piece, const OnEvent& on_event);

 private:
  enum class Line { undecided, data, other };

  void add_byte(char byte);
  // At an LF: false when on_event asked to stop.
  bool end_line(const OnEvent& on_event);

  std::string data_;        // the current event's data
  std::string line_start_;  // the first bytes of a line whose kind is not known yet
  Line line_ = Line::undecided;
  bool pending_cr_ = false;  // a CR that ends the line if an LF follows
  bool after_colon_ = false;  // the next byte of a data line may be the blank to skip
};

}  // namespace quarvel
