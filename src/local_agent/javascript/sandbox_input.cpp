/*
 * Reads a descriptor into a buffer one byte longer than any allowed script, retrying reads
 * interrupted by signals.
 */
#include "local_agent/javascript/sandbox_input.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace quarvel {

Result<std::string> read_script_input(int fd) {
  std::string input(kSandboxMaxInputBytes, '\0');
  std::size_t filled = 0;
  while (filled < input.size()) {
    const ssize_t got = ::read(fd, input.data() + filled, input.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    // End of input; a full buffer also ends the loop, leaving later bytes unread.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  input.resize(filled);
  return input;
}

}  // namespace quarvel
