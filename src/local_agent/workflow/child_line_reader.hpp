#pragma once
// Lines from the workflow runner's parent: one JSON value per line on stdin.
#include <cstddef>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

// A line from the parent, its line feed included.
inline constexpr std::size_t kMaxChildLineBytes = 163'840;

// A reader that keeps what it read past a line feed for the next line.
class BufferedInput {
 public:
  explicit BufferedInput(int fd) : fd_(fd) {}

  // The bytes up to and including the first line feed, but at most max_bytes; fewer,
  // without a line feed, when the input ends first. The system's text on a read error.
  Result<std::string> read_line(std::size_t max_bytes);

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;  // first unread byte in buffer_
};

// Reads one line and parses it as JSON (at most 127 levels deep). Waits as long as
// the parent writes nothing.
Result<Json> read_child_line(BufferedInput& input);

}  // namespace quarvel
