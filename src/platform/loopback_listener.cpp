#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarvel {
namespace {

std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Waits until `fd` is ready for `events` or the deadline passes; false on the deadline or
// an error of the wait.
bool ready_before(int fd, short events, SteadyDeadline deadline) {
  for (;;) {
    // Rounding the time left up keeps 0.4 ms from becoming a zero-timeout poll that would spin. At
    // or past the deadline the count is 0 or less and the wait ends.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wanted{fd, events, 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    // An interrupted poll recomputes the time left and waits again.
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool ends_head(std::string_view bytes) {
  // A blank line in CR LF form shows as "\n\r\n" (the last header's LF, then CR LF); a bare-LF
  // head shows as "\n\n".
  return bytes.find("\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

}  // namespace

Result<LoopbackListener> LoopbackListener::open() {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(system_error("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return fail(system_error("bind"));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(system_error("listen"));
  return LoopbackListener(std::move(fd));
}

Result<std::uint16_t> LoopbackListener::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(system_error("getsockname"));
  }
  if (address.sin_family != AF_INET) return fail("not an IPv4 socket");
  return ntohs(address.sin_port);
}

Result<OwnedFd> LoopbackListener::accept() const {
  for (;;) {
    const int connection = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) return OwnedFd(connection);
    if (errno != EINTR) return fail(system_error("accept"));
  }
}

std::string receive_head(int fd, std::size_t max_bytes, SteadyDeadline deadline) {
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < max_bytes && !ends_head(bytes)) {
    if (!ready_before(fd, POLLIN, deadline)) break;
    // Reading at most the remaining room keeps the result within max_bytes even when the peer
    // sends more.
    const std::size_t room = std::min(sizeof(buffer), max_bytes - bytes.size());
    const ssize_t got = ::recv(fd, buffer, room, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

bool send_all_before(int fd, std::string_view bytes, SteadyDeadline deadline) {
  while (!bytes.empty()) {
    if (!ready_before(fd, POLLOUT, deadline)) return false;
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void close_after_reply(OwnedFd connection) {
  (void)::shutdown(connection.get(), SHUT_WR);
  char sink[4096];
  // At most 16 reads of 4096 bytes are drained, so a peer that keeps sending cannot stall the
  // close.
  for (int reads = 0; reads < 16; ++reads) {
    if (::recv(connection.get(), sink, sizeof(sink), MSG_DONTWAIT) <= 0) break;
  }
}

}  // namespace quarvel
