#pragma once
// Failures of reading or writing a pipe, kept apart so callers can give each its own text.
#include <expected>
#include <string>

namespace quarvel {

enum class StreamErrorKind {
  end_of_input,  // the other side closed before any byte of what was asked for
  too_long,      // more bytes than the caller's limit
  incomplete,    // input ended in the middle of a line
  timed_out,
  cancelled,
  io_error,      // includes writing to a pipe nobody reads any more
};

struct StreamError {
  StreamErrorKind kind;
  std::string message;  // technical, English
};

template <class T>
using StreamResult = std::expected<T, StreamError>;

inline std::unexpected<StreamError> stream_error(StreamErrorKind kind, std::string message) {
  return std::unexpected(StreamError{kind, std::move(message)});
}

}  // namespace quarvel
