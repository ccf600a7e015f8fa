/*
 * Splits a body that arrives in arbitrary pieces into event-stream lines, keeping the line kind, a
 * pending CR and the partial prefix across calls, so a line may span any number of pieces. feed
 * walks the bytes; add_byte decides each line's kind and collects data; end_line closes a line and
 * hands finished events to the callback.
 */
#include "local_agent/mcp/mcp_event_reader.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kDataField = "data:";

}  // namespace

bool McpEventReader::feed(std::string_view piece, const OnEvent& on_event) {
  std::size_t at = 0;
  while (at < piece.size()) {
    // The bulk of a data line goes in at once.
    if (line_ == Line::data && !pending_cr_ && !after_colon_) {
      const std::size_t stop = piece.find_first_of("\r\n", at);
      const std::size_t end = stop == std::string_view::npos ? piece.size() : stop;
      data_.append(piece.substr(at, end - at));
      at = end;
      if (at == piece.size()) break;
    }
    const char byte = piece[at++];
    if (byte == '\n') {
      pending_cr_ = false;  // the CR right before the LF is not part of the line
      if (!end_line(on_event)) return false;
      continue;
    }
    if (pending_cr_) {
      pending_cr_ = false;
      // A CR not followed by LF is ordinary content and is kept.
      add_byte('\r');
    }
    if (byte == '\r') {
      pending_cr_ = true;
    } else {
      add_byte(byte);
    }
  }
  return true;
}

void McpEventReader::add_byte(char byte) {
  switch (line_) {
    case Line::undecided:
      line_start_ += byte;
      // line_start_ grows until it either departs from "data:" (other) or matches it fully (data);
      // for example "id:" turns other at its 'i'.
      if (!kDataField.starts_with(line_start_)) {
        line_ = Line::other;
      } else if (line_start_.size() == kDataField.size()) {
        line_ = Line::data;
        after_colon_ = true;
        // Separates this line's data from the event's earlier data lines.
        if (!data_.empty()) data_ += '\n';
      }
      return;
    case Line::data:
      if (after_colon_) {
        after_colon_ = false;
        if (byte == ' ') return;
      }
      data_ += byte;
      return;
    case Line::other:
      return;
  }
}

bool McpEventReader::end_line(const OnEvent& on_event) {
  // An empty line is one still undecided with no bytes seen; a line made only of CR counts, since
  // that CR was dropped before this call.
  const bool empty_line = line_ == Line::undecided && line_start_.empty();
  line_ = Line::undecided;
  line_start_.clear();
  after_colon_ = false;
  if (!empty_line) return true;
  if (data_.empty()) return true;
  const bool go_on = on_event(data_);
  data_.clear();
  return go_on;
}

}  // namespace quarvel
