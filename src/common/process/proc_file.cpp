/*
 * Reads a file whole with plain open and read calls, 4096 bytes at a time.
 */
#include "common/process/proc_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/owned_fd.hpp"

namespace quarvel {

std::string read_proc_file(const std::string& path) {
  const OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    // Retried on EINTR; any other failure, like end of file, ends the text.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace quarvel
