#pragma once
// The thread the engine runs on in both child modes, with a stack no script can use up.
//
// Some of the engine's native work recurses without checking its stack against the
// runtime's limit: JSON.stringify with a property list for a replacer is the case left
// (guarded_stringify.hpp), 288 bytes of native stack per level in our build. Every
// level of such a recursion holds a distinct object of its own, at least 64 bytes of the
// engine's 16 MiB, so no value nests deeper than 262,144 levels (a chain of arrays
// reaches 94,000), which needs at most 72 MiB of stack. The engine's thread gets 256 MiB:
// address space, of which only what is used is ever backed by memory.
#include <cstddef>
#include <functional>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kEngineThreadStackBytes = std::size_t{256} << 20;

// Runs `work` on a new thread with that stack and waits for it to end. A failure when
// the thread cannot be started; `work` has not run then.
Status run_on_engine_thread(const std::function<void()>& work);

}  // namespace quarvel
