#include "local_agent/javascript/engine_confinement.hpp"

#include <malloc.h>

#include "common/process/system_call_filter.hpp"

namespace quarvel {

Status confine_engine_child() {
  // Date reads the local time zone.
  load_time_zone_for_good();
  // Threads share the main heap: glibc's per-thread heaps open
  // /proc/sys/vm/overcommit_memory when they first shrink.
  mallopt(M_ARENA_MAX, 1);
  SystemCallFilter filter = computing_filter();
  filter.threads = true;
  return confine_system_calls(filter);
}

}  // namespace quarvel
