#pragma once

namespace quarvel {

// Ends the process at once with `code` after flushing standard output and error:
// no exit handlers, no static destructors, no window-shell exit steps.
[[noreturn]] void end_process_now(int code);

}  // namespace quarvel
