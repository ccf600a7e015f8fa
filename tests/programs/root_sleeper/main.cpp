// A program that takes every id of root, as one that sudo or pkexec runs has them, and sleeps:
// its user can no longer signal it. The tests install a copy set-user-ID root. Arguments: the
// seconds to sleep, then a file it creates holding its pid once it has taken root's ids.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // The real and saved ids too: a process that keeps its user's real id can still be signalled by it.
  if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) return 3;
  const int file = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (file < 0) return 4;
  const std::string pid = std::to_string(::getpid());
  if (::write(file, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()) || ::close(file) != 0) return 5;
  struct timespec left {std::atol(argv[1]), 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return 0;
}
