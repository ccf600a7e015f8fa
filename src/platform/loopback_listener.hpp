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

// Receive and send time-outs of a connection; failures to set them are ignored.
void set_socket_timeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send);

// One read of at most max_bytes; empty on an error, a time-out or the peer's end.
std::string receive_once(int fd, std::size_t max_bytes);

// Writes all of `bytes` unless an error or the send time-out stops it first. Never raises
// SIGPIPE. False when not everything went out.
bool send_all(int fd, std::string_view bytes);

// Ends our side after a reply and closes. Request bytes that were never read are dropped
// first, so closing does not reset the connection before the peer has read the reply.
void close_after_reply(OwnedFd connection);

}  // namespace quarvel
