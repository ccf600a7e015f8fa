#pragma once

namespace quarvel {

inline constexpr int kStartFailed = 101;

// Application mode: builds the window shell and runs its event loop. Never returns:
// the process ends with 0 at an ordinary exit or a second start, 101 when start-up fails.
[[noreturn]] int run_application(int argc, char** argv);

}  // namespace quarvel
