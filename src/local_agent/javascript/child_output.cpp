/*
 * Lets a child write to its parent: SIGPIPE is ignored so a closed reader yields an error, and a
 * whole buffer is written despite short writes.
 */
#include "local_agent/javascript/child_output.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace quarvel {

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace quarvel
