#pragma once
// Cancellable writes to a pipe. Writing to a pipe whose reader is gone fails with
// io_error instead of killing the process with SIGPIPE. One writer thread at a time.
#include <stop_token>
#include <string_view>

#include "common/cancel_wake.hpp"
#include "common/owned_fd.hpp"
#include "common/stream_error.hpp"

namespace quarvel {

class PipeWriter {
 public:
  // Switches the descriptor to non-blocking mode.
  explicit PipeWriter(OwnedFd fd);

  // Writes every byte or fails. After a time-out or cancel part of the bytes may
  // have been written, so the stream is no longer usable.
  StreamResult<void> write_all(std::string_view bytes, Deadline deadline, std::stop_token stop);

  void close() { fd_.reset(); }
  bool is_open() const { return fd_.valid(); }

 private:
  OwnedFd fd_;
};

}  // namespace quarvel
