/*
 * Writes a whole byte span to a non-blocking pipe, retrying on EINTR and waiting through
 * CancelWake while the pipe is full. Time-outs, cancels and write failures come back as
 * StreamResult errors. A SigpipeBlock spans the whole loop, so a write to a pipe with no reader
 * returns EPIPE instead of delivering SIGPIPE to the process.
 */
#include "common/pipe_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quarvel {
namespace {

// Blocks SIGPIPE on this thread while writing; a SIGPIPE raised by our own write
// to a closed pipe is then taken off the pending set before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending before the block is remembered, so the destructor does
    // not consume a signal this write did not raise.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }
  ~SigpipeBlock() {
    if (broken_ && !was_pending_) {
      timespec zero{};
      // The zero timeout takes one pending SIGPIPE off the set without waiting; the call is
      // repeated only when it is interrupted.
      while (sigtimedwait(&sigpipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void saw_broken_pipe() { broken_ = true; }

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool was_pending_ = false;
  bool broken_ = false;
};

}  // namespace

// Non-blocking mode makes a full pipe give EAGAIN instead of blocking, so the deadline and stop
// token can be honoured by wake.wait.
PipeWriter::PipeWriter(OwnedFd fd) : fd_(std::move(fd)) {
  if (fd_) ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
}

StreamResult<void> PipeWriter::write_all(std::string_view bytes, Deadline deadline, std::stop_token stop) {
  if (!fd_) return stream_error(StreamErrorKind::io_error, "pipe is closed");
  CancelWake wake(std::move(stop));
  SigpipeBlock block;
  while (!bytes.empty()) {
    if (wake.cancelled()) return stream_error(StreamErrorKind::cancelled, "write cancelled");
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n >= 0) {
      // A short write drops only the bytes actually taken; the loop then writes the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      switch (wake.wait(fd_.get(), POLLOUT, deadline)) {
        case WaitOutcome::ready: continue;
        case WaitOutcome::timed_out: return stream_error(StreamErrorKind::timed_out, "write timed out");
        case WaitOutcome::cancelled: return stream_error(StreamErrorKind::cancelled, "write cancelled");
        case WaitOutcome::failed:
          return stream_error(StreamErrorKind::io_error, std::string("poll failed: ") + std::strerror(errno));
      }
    }
    if (error == EPIPE) block.saw_broken_pipe();
    return stream_error(StreamErrorKind::io_error, std::string("write failed: ") + std::strerror(error));
  }
  return {};
}

}  // namespace quarvel
