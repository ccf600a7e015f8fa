#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace quarvel {
namespace {

std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

timeval to_timeval(std::chrono::milliseconds duration) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(duration.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return value;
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

void set_socket_timeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
  const timeval receive_limit = to_timeval(receive);
  const timeval send_limit = to_timeval(send);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof(receive_limit));
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
}

std::string receive_once(int fd, std::size_t max_bytes) {
  std::string bytes(max_bytes, '\0');
  for (;;) {
    const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), 0);
    if (got >= 0) {
      bytes.resize(static_cast<std::size_t>(got));
      return bytes;
    }
    if (errno != EINTR) return {};
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void close_after_reply(OwnedFd connection) {
  (void)::shutdown(connection.get(), SHUT_WR);
  char sink[4096];
  for (int reads = 0; reads < 16; ++reads) {
    if (::recv(connection.get(), sink, sizeof(sink), MSG_DONTWAIT) <= 0) break;
  }
}

}  // namespace quarvel
