/*
 * Parses a server-sent event stream that arrives in pieces of any size. feed drops one leading
 * byte-order mark, even when it is split across pieces. scan then cuts lines at CR, LF or CRLF,
 * carrying a partial line over to the next call, and line gathers "data" fields into one event,
 * handed to on_event at each blank line. Line and data sizes are capped by limits_, and on_event
 * returning false ends with Error::stopped.
 */
#include "local_agent/model_reply/event_stream.hpp"

#include <cstring>

namespace quarvel {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::expected<void, EventStreamReader::Error> EventStreamReader::feed(std::string_view piece, const OnEvent& on_event) {
  if (!started_) {
    // Matches the mark byte by byte across calls: "\xEF" in one piece, then "\xBB\xBF" in the
    // next, still counts as the mark.
    while (!piece.empty() && bom_matched_ < kByteOrderMark.size() && piece.front() == kByteOrderMark[bom_matched_]) {
      ++bom_matched_;
      piece.remove_prefix(1);
    }
    if (bom_matched_ == kByteOrderMark.size()) {
      started_ = true;
    } else if (!piece.empty()) {
      // Not a byte-order mark after all: the bytes held back are ordinary text.
      started_ = true;
      // For example, "\xEF" followed by a piece starting "x" passes the held "\xEF" on as text
      // before "x".
      if (auto held = scan(kByteOrderMark.substr(0, bom_matched_), on_event); !held) return held;
    } else {
      // The whole piece was a prefix of the mark; the next piece decides what it was.
      return {};
    }
  }
  return scan(piece, on_event);
}

std::expected<void, EventStreamReader::Error> EventStreamReader::scan(std::string_view piece, const OnEvent& on_event) {
  while (!piece.empty()) {
    if (after_cr_) {
      after_cr_ = false;
      if (piece.front() == '\n') {
        // The LF of a CRLF split across pieces still counts toward the line it ends.
        if (last_line_bytes_ + 1 > limits_.max_line_bytes) return std::unexpected(Error::line_too_long);
        piece.remove_prefix(1);
        continue;
      }
    }
    // The next CR or LF; memchr twice beats a byte loop on long lines.
    const char* begin = piece.data();
    const void* lf = std::memchr(begin, '\n', piece.size());
    const std::size_t lf_at = lf ? static_cast<const char*>(lf) - begin : piece.size();
    // A CR is looked for only before the first LF, so the earlier of the two ends the line.
    const void* cr = std::memchr(begin, '\r', lf_at);
    const std::size_t end = cr ? static_cast<const char*>(cr) - begin : lf_at;

    if (end == piece.size()) {  // no end of line in this piece
      if (line_.size() + piece.size() > limits_.max_line_bytes) return std::unexpected(Error::line_too_long);
      line_.append(piece);
      return {};
    }
    // The line counts its terminator: with a limit of 10, "abcdefghi\n" passes and one more byte
    // fails.
    const std::size_t line_bytes = line_.size() + end + 1;
    if (line_bytes > limits_.max_line_bytes) return std::unexpected(Error::line_too_long);
    if (piece[end] == '\r') {
      after_cr_ = true;
      last_line_bytes_ = line_bytes;
    }
    std::expected<void, Error> handled;
    // A line that lies wholly within the piece is handed on without being copied.
    if (line_.empty()) {
      handled = line(piece.substr(0, end), on_event);
    } else {
      line_.append(piece.substr(0, end));
      handled = line(line_, on_event);
      line_.clear();
    }
    if (!handled) return handled;
    piece.remove_prefix(end + 1);
  }
  return {};
}

std::expected<void, EventStreamReader::Error> EventStreamReader::line(std::string_view text, const OnEvent& on_event) {
  if (text.empty()) {
    if (data_.empty()) return {};
    // "data: a" followed by "data: b" yields "a\nb".
    data_.pop_back();  // the line feed after the last data line
    const bool go_on = on_event(data_);
    data_.clear();
    if (!go_on) return std::unexpected(Error::stopped);
    return {};
  }
  if (text.front() == ':') return {};  // a comment
  const std::size_t colon = text.find(':');
  // A line without a colon is all field name, so a bare "data" adds an empty line to the event.
  const std::string_view field = text.substr(0, colon);
  if (field != "data") return {};
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  // The +1 is the line feed that joins this value to the next.
  if (data_.size() + value.size() + 1 > limits_.max_data_bytes) return std::unexpected(Error::data_too_long);
  data_.append(value);
  data_.push_back('\n');
  return {};
}

}  // namespace quarvel
