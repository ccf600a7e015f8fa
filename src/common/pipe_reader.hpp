#pragma once
// Buffered, cancellable reads from a pipe (or socket). Bytes read past what a call
// returns stay buffered for the next call. One reader thread at a time.
#include <cstddef>
#include <stop_token>
#include <string>

#include "common/cancel_wake.hpp"
#include "common/owned_fd.hpp"
#include "common/stream_error.hpp"

namespace quarvel {

class PipeReader {
 public:
  // Switches the descriptor to non-blocking mode.
  explicit PipeReader(OwnedFd fd);

  // The next line without its line feed, at most max_bytes long. A line of more
  // bytes gives too_long (the stream is then out of step: callers give up on it);
  // input ending without any byte gives end_of_input, mid-line gives incomplete
  // (once; the cut line is dropped).
  // Buffered complete lines are returned even after a stop or the deadline.
  StreamResult<std::string> read_line(std::size_t max_bytes, Deadline deadline, std::stop_token stop);

  // Everything up to the end of input; more than max_bytes gives too_long.
  StreamResult<std::string> read_to_end(std::size_t max_bytes, Deadline deadline, std::stop_token stop);

  // What is buffered or arrives next, at most max_bytes (at least 1); end_of_input at the end.
  StreamResult<std::string> read_some(std::size_t max_bytes, Deadline deadline, std::stop_token stop);

  void close() { fd_.reset(); }

 private:
  // Reads once into the buffer, waiting when nothing is there; sets eof_ at the end. The
  // buffer grows by doubling, but not far past `most` bytes, all the caller can use.
  StreamResult<void> fill(CancelWake& wake, Deadline deadline, std::size_t most);

  std::size_t buffered() const { return buffer_.size() - start_; }
  // Hands out and drops the first `count` buffered bytes.
  std::string take(std::size_t count);

  OwnedFd fd_;
  std::string buffer_;     // bytes before start_ were already handed out
  std::size_t start_ = 0;  // so handing out a line does not move the rest
  bool eof_ = false;
};

}  // namespace quarvel
