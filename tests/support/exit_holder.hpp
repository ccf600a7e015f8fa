#pragma once
// A process whose exit is held from its parent: a tracer seizes it and never waits for it until
// released. Once it dies (SIGKILL too) it stays a zombie its parent cannot reap, with its pidfd
// readable all the while; released, it goes back to its parent to be reaped. The tracer is a
// fork of the test that makes only async-signal-safe calls.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace quarvel::test {

class ExitHolder {
 public:
  explicit ExitHolder(pid_t traced) {
    int report[2];
    int release[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      refusal_ = std::string("no pipe: ") + std::strerror(errno);
      return;
    }
    if (::pipe2(release, O_CLOEXEC) != 0) {
      refusal_ = std::string("no pipe: ") + std::strerror(errno);
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    tracer_ = ::fork();
    if (tracer_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      const int error = ::ptrace(PTRACE_SEIZE, traced, nullptr, nullptr) == 0 ? 0 : errno;
      [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
      char byte = 0;
      while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);  // its end detaches it, handing the traced process back
    }
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    int error = 0;
    if (tracer_ < 0) {
      error = errno;
    } else if (::read(report[0], &error, sizeof error) != static_cast<ssize_t>(sizeof error)) {
      error = ECHILD;
    }
    ::close(report[0]);
    if (error != 0) refusal_ = std::string("ptrace is refused here: ") + std::strerror(error);
  }
  ExitHolder(const ExitHolder&) = delete;
  ExitHolder& operator=(const ExitHolder&) = delete;
  ~ExitHolder() { release(); }

  // Empty while the tracer holds the process; else why it could not trace it.
  const std::string& refused() const { return refusal_; }

  // Ends the tracer: the traced process is its parent's again.
  void release() {
    if (release_ >= 0) ::close(std::exchange(release_, -1));
    if (tracer_ > 0) ::waitpid(std::exchange(tracer_, -1), nullptr, 0);
  }

 private:
  pid_t tracer_ = -1;
  int release_ = -1;
  std::string refusal_;
};

}  // namespace quarvel::test
