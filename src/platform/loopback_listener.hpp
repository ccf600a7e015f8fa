#pragma once
// A TCP listener on 127.0.0.1 with a port the system picks, and the few blocking socket
// calls a tiny loopback server needs. Every descriptor is close-on-exec. Error texts are
// technical (English): callers give their own sentence.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/owned_fd.hpp"
#include "common/result.hpp"

namespace quarvel {

class LoopbackListener {
 public:
  // Binds 127.0.0.1 port 0 and listens.
  static Result<LoopbackListener> open();

  // The port the system chose.
  Result<std::uint16_t> port() const;

  // Waits for the next connection. Any thread, one at a time.
  Result<OwnedFd> accept() const;

  int fd() const { return fd_.get(); }

 private:
  explicit LoopbackListener(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

using SteadyDeadline = std::chrono::steady_clock::time_point;

// Reads a request head: until an empty line (CR LF or LF alone) ends it, max_bytes have
// come, the peer ends or fails, or the deadline passes, whichever is first; what came by
// then. However the peer spaces its bytes, the read ends by the deadline.
std::string receive_head(int fd, std::size_t max_bytes, SteadyDeadline deadline);

// Writes all of `bytes` unless an error or the deadline stops it first, however slowly the
// peer reads. Never raises SIGPIPE. False when not everything went out.
bool send_all_before(int fd, std::string_view bytes, SteadyDeadline deadline);

// Ends our side after a reply and closes. Request bytes that were never read are dropped
// first, so closing does not reset the connection before the peer has read the reply.
void close_after_reply(OwnedFd connection);

}  // namespace quarvel
