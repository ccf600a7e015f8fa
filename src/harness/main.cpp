// quarvel-harness: Quarvel's agent harness. The core starts it for one turn (or one
// sub-agent job) with no arguments and an empty environment, and talks to it over its
// standard input and output, one compact JSON message a line, at most 9 MiB of JSON each.
// It ends at the end of its input, and after a message it cannot follow (having said
// "error"); the core usually ends it first.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/heap_reuse.hpp"
#include "common/json.hpp"
#include "harness/conversation.hpp"

namespace {

using quarvel::Json;

constexpr std::size_t kMaxJsonBytes = 9'437'184;
// Deeper values are refused rather than risk the writer's recursion.
constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kReadChunk = 1 << 16;

class LineInput {
 public:
  enum class Outcome { line, end, too_long, failed };

  // The next line without its line feed, in `line`: a view of the buffer, valid until
  // the next call.
  Outcome next(std::string_view& line) {
    for (;;) {
      const std::size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        if (newline - start_ > kMaxJsonBytes) return Outcome::too_long;
        line = std::string_view(buffer_).substr(start_, newline - start_);
        start_ = scanned_ = newline + 1;
        return Outcome::line;
      }
      if (buffer_.size() - start_ > kMaxJsonBytes) return Outcome::too_long;
      if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      scanned_ = buffer_.size();
      const std::size_t old_size = buffer_.size();
      if (buffer_.capacity() - old_size < kReadChunk) grow();
      // As much as the buffer holds; its new room is never zeroed first.
      const std::size_t room = buffer_.capacity() - old_size;
      ssize_t n = 0;
      buffer_.resize_and_overwrite(old_size + room, [&](char* data, std::size_t) {
        while ((n = ::read(STDIN_FILENO, data + old_size, room)) < 0 && errno == EINTR) {
        }
        return old_size + static_cast<std::size_t>(n > 0 ? n : 0);
      });
      if (n == 0) return Outcome::end;  // a line cut off by the end is dropped with it
      if (n < 0) return Outcome::failed;
    }
  }

 private:
  // Doubles the room, asking for huge pages before the old bytes are copied in.
  void grow() {
    std::string grown;
    grown.reserve(std::max(2 * buffer_.capacity(), buffer_.size() + kReadChunk));
    quarvel::prefer_huge_pages(grown.data(), grown.capacity());
    grown.append(buffer_);
    buffer_.swap(grown);
  }

  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the next line
  std::size_t scanned_ = 0;  // bytes before this hold no line feed of the next line
};

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send(const Json& message) {
  auto line = quarvel::write_json_within(message, {.max_bytes = kMaxJsonBytes, .spare_bytes = 1});
  if (!line) return write_all("{\"type\":\"error\"}\n");
  line->push_back('\n');
  return write_all(*line);
}

// The message, or null when the line is not one JSON value within the depth limit.
Json parse(std::string_view line) {
  auto value = quarvel::parse_json(line, {.max_depth = kMaxDepth});
  return value ? std::move(*value) : Json();
}

}  // namespace

int main() {
  quarvel::keep_large_blocks_for_reuse();
  ::signal(SIGPIPE, SIG_IGN);  // a core that is gone shows as a failed write
  quarvel::harness::Conversation conversation;
  LineInput input;
  std::string_view line;
  for (;;) {
    switch (input.next(line)) {
      case LineInput::Outcome::line: break;
      case LineInput::Outcome::end: return 0;
      case LineInput::Outcome::too_long:
      case LineInput::Outcome::failed: return send(Json{{"type", "error"}}) ? 1 : 2;
    }
    const auto replies = conversation.on_message(parse(line));
    for (const Json& reply : replies) {
      if (!send(reply)) return 2;
    }
    if (conversation.ended()) {
      // Nothing more to say; the core ends us. Read on so its writes never block.
      while (input.next(line) == LineInput::Outcome::line) {
      }
      return 0;
    }
  }
}
