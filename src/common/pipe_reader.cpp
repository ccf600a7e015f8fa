#include "common/pipe_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/heap_reuse.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

StreamResult<void> from_wait(WaitOutcome outcome) {
  switch (outcome) {
    case WaitOutcome::ready: return {};
    case WaitOutcome::timed_out: return stream_error(StreamErrorKind::timed_out, "read timed out");
    case WaitOutcome::cancelled: return stream_error(StreamErrorKind::cancelled, "read cancelled");
    case WaitOutcome::failed: break;
  }
  return stream_error(StreamErrorKind::io_error, std::string("poll failed: ") + std::strerror(errno));
}

}  // namespace

PipeReader::PipeReader(OwnedFd fd) : fd_(std::move(fd)) {
  if (fd_) ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
}

std::string PipeReader::take(std::size_t count) {
  // A long line is usually all that is buffered: the buffer is handed over instead of
  // copied. (A short one is copied, so that the buffer's room is kept for the next.)
  if (start_ == 0 && count == buffer_.size() && count > kChunk) return std::exchange(buffer_, std::string());
  std::string bytes = buffer_.substr(start_, count);
  start_ += count;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return bytes;
}

StreamResult<void> PipeReader::fill(CancelWake& wake, Deadline deadline, std::size_t most) {
  if (!fd_) return stream_error(StreamErrorKind::io_error, "pipe is closed");
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  for (;;) {
    if (wake.cancelled()) return stream_error(StreamErrorKind::cancelled, "read cancelled");
    const std::size_t old_size = buffer_.size();
    if (buffer_.capacity() - old_size < kChunk) {
      // Doubling, but never far past what the caller can use: a line near the limit is
      // then held in little more than its own size. (reserve() would round a growth of
      // less than double up to double.)
      std::string grown;
      grown.reserve(std::max(old_size, std::min(buffer_.capacity() * 2, most)) + kChunk);
      prefer_huge_pages(grown.data(), grown.capacity());
      grown.append(buffer_);
      buffer_.swap(grown);
    }
    const std::size_t room = buffer_.capacity() - old_size;
    ssize_t n = 0;
    int error = 0;
    // Reads straight into the string's new room, which is never filled with zeros first.
    buffer_.resize_and_overwrite(old_size + room, [&](char* data, std::size_t) {
      n = ::read(fd_.get(), data + old_size, room);
      error = errno;
      return old_size + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n > 0) return {};
    if (n == 0) {
      eof_ = true;
      return {};
    }
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      return stream_error(StreamErrorKind::io_error, std::string("read failed: ") + std::strerror(error));
    }
    if (auto waited = from_wait(wake.wait(fd_.get(), POLLIN, deadline)); !waited) return waited;
  }
}

StreamResult<std::string> PipeReader::read_line(std::size_t max_bytes, Deadline deadline, std::stop_token stop) {
  CancelWake wake(std::move(stop));
  std::size_t scanned = 0;  // bytes of the pending line known to hold no line feed
  for (;;) {
    const std::string_view pending = std::string_view(buffer_).substr(start_);
    const std::size_t newline = pending.find('\n', scanned);
    if (newline != std::string_view::npos) {
      if (newline > max_bytes) return stream_error(StreamErrorKind::too_long, "line too long");
      std::string line = take(newline + 1);
      line.pop_back();
      return line;
    }
    if (pending.size() > max_bytes) return stream_error(StreamErrorKind::too_long, "line too long");
    scanned = pending.size();
    if (eof_) {
      if (pending.empty()) return stream_error(StreamErrorKind::end_of_input, "end of input");
      take(pending.size());  // reported once; the next call sees the end of input
      return stream_error(StreamErrorKind::incomplete, "input ended inside a line");
    }
    if (auto filled = fill(wake, deadline, std::max(max_bytes, max_bytes + 1)); !filled) {
      return std::unexpected(filled.error());
    }
  }
}

StreamResult<std::string> PipeReader::read_to_end(std::size_t max_bytes, Deadline deadline, std::stop_token stop) {
  CancelWake wake(std::move(stop));
  while (!eof_ && buffered() <= max_bytes) {
    if (auto filled = fill(wake, deadline, std::max(max_bytes, max_bytes + 1)); !filled) {
      return std::unexpected(filled.error());
    }
  }
  if (buffered() > max_bytes) return stream_error(StreamErrorKind::too_long, "output too long");
  return take(buffered());
}

StreamResult<std::string> PipeReader::read_some(std::size_t max_bytes, Deadline deadline, std::stop_token stop) {
  max_bytes = std::max<std::size_t>(max_bytes, 1);
  if (buffered() == 0 && !eof_) {
    CancelWake wake(std::move(stop));
    if (auto filled = fill(wake, deadline, max_bytes); !filled) return std::unexpected(filled.error());
  }
  if (buffered() == 0) return stream_error(StreamErrorKind::end_of_input, "end of input");
  return take(std::min(max_bytes, buffered()));
}

}  // namespace quarvel
