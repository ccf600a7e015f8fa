#pragma once
// The system call filter of the children that run the engine on hostile scripts (the sandbox
// child and the workflow runner; common/process/system_call_filter.hpp): they compute, read their input,
// write their lines and run the engine's own two threads (engine_thread.hpp, engine_watchdog.hpp).
#include "common/result.hpp"

namespace quarvel {

// Makes ready what the engine would fetch lazily (the time zone that Date reads; one heap for
// all threads, since a thread's own heap asks /proc the first time it shrinks), then installs
// the filter: threads may be made, nothing else beyond computing. Call before the first byte
// of input is read and before any thread is started; on an error the child must end.
Status confine_engine_child();

}  // namespace quarvel
