#pragma once
// Unbuffered writes to the parent's pipe, with the system's error text on failure.
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

// A child writes to a pipe whose reader may be gone: get EPIPE instead of dying.
void ignore_broken_pipe_signal();

// Writes all bytes to the descriptor (retrying short writes and interrupts).
Status write_all(int fd, std::string_view bytes);

}  // namespace quarvel
