#pragma once
// A thread that runs on its own and is never joined, with a stack size of our choosing.
#include <cstddef>
#include <functional>

#include "common/result.hpp"

namespace quarvel {

// Starts `body` on a new detached thread with a stack of `stack_bytes`.
// Fails with "failed to spawn thread: " and the system's reason.
Status spawn_detached_thread(std::function<void()> body, std::size_t stack_bytes);

}  // namespace quarvel
