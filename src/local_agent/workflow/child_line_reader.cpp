/*
 * Reads lines from a file descriptor through a growing buffer that keeps what was read past a line
 * feed, and turns one line from the parent into JSON after checking its length and its line feed.
 */
#include "local_agent/workflow/child_line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "local_agent/workflow/workflow_texts.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

Result<std::string> BufferedInput::read_line(std::size_t max_bytes) {
  std::size_t searched = 0;
  for (;;) {
    const std::size_t available = buffer_.size() - start_;
    const std::size_t window = std::min(available, max_bytes);
    const auto begin = buffer_.data() + start_;
    // The search resumes where the last pass stopped, so bytes already scanned are not scanned
    // again after each read.
    if (const void* feed = std::memchr(begin + searched, '\n', window - searched)) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - begin) + 1;
      std::string line(begin, length);
      start_ += length;
      return line;
    }
    searched = window;
    // No line feed within max_bytes: the first max_bytes bytes come back without one, which
    // read_child_line then refuses as too long.
    if (available >= max_bytes) {
      std::string line(begin, max_bytes);
      start_ += max_bytes;
      return line;
    }
    // Consumed bytes are dropped before growing, so the buffer holds only the unread tail plus the
    // new chunk.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kReadChunk);
    const ssize_t got = ::read(fd_, buffer_.data() + old_size, kReadChunk);
    // errno is saved before the resize below, which could change it; the size then shrinks to what
    // was really read, zero on error.
    const int read_error = errno;
    buffer_.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) {
      if (read_error == EINTR) continue;
      return fail(std::strerror(read_error));
    }
    // End of input: the unread tail comes back without a line feed, empty when nothing was left.
    if (got == 0) {
      std::string line = std::move(buffer_);
      buffer_.clear();
      return line;
    }
  }
}

Result<Json> read_child_line(BufferedInput& input) {
  // One byte over the limit tells an over-long line from one that fits.
  auto line = input.read_line(kMaxChildLineBytes + 1);
  if (!line) return fail(line.error());
  // Example: with the limit 163840, a 163841-byte line is refused even though it ends in a line
  // feed, and a tail cut off by end of input is refused for lacking one.
  if (line->empty() || line->back() != '\n' || line->size() > kMaxChildLineBytes) {
    return fail(std::string(workflow_text::kLineOutOfRange));
  }
  auto value = parse_json(*line);
  if (!value) return fail(std::string(workflow_text::kLineInvalid));
  return value;
}

}  // namespace quarvel
