#pragma once
// Reads a "text/event-stream" body the way the HTML standard's event-stream format reads:
// lines end in CRLF, LF or a lone CR; a byte-order mark at the very start is dropped; a line
// beginning with ":" is a comment; "field:value" loses one space after the colon, and a line
// without a colon is a field with an empty value; every "data" field adds its value and a
// line feed to the event's data; a blank line dispatches the event when its data is not
// empty, without the final line feed; other fields (event, id, retry...) are ignored. An
// event the body ends in the middle of is never dispatched.
//
// Bytes may arrive in pieces of any size, down to one byte. Memory is bounded: a line, with
// its end-of-line bytes, and an event's data, with a line feed after each data line, are
// each refused past their limit as soon as the bytes that break it arrive.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quarvel {

class EventStreamReader {
 public:
  struct Limits {
    std::size_t max_line_bytes = 1'048'576;
    std::size_t max_data_bytes = 1'048'576;
  };
  enum class Error { line_too_long, data_too_long, stopped };

  // Gets each dispatched event's data; false stops the reading (Error::stopped).
  using OnEvent = std::function<bool(std::string_view data)>;

  EventStreamReader() = default;
  explicit EventStreamReader(Limits limits) : limits_(limits) {}

  // Reads one piece. After an error the reader must not be fed again.
  std::expected<void, Error> feed(std::string_view piece, const OnEvent& on_event);

 private:
  std::expected<void, Error> scan(std::string_view piece, const OnEvent& on_event);
  std::expected<void, Error> line(std::string_view text, const OnEvent& on_event);

  Limits limits_;
  std::size_t bom_matched_ = 0;      // bytes of a leading byte-order mark seen so far
  bool started_ = false;             // past the place a byte-order mark could be
  bool after_cr_ = false;            // the last line ended in CR: a LF next belongs to it
  std::size_t last_line_bytes_ = 0;  // that line's size with its CR
  std::string line_;                 // an unfinished line carried over from earlier pieces
  std::string data_;                 // the current event's data
};

}  // namespace quarvel
