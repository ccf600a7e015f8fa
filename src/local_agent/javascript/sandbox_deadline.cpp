/*
 * Tests whether the steady clock has reached a deadline, equality included.
 */
#include "local_agent/javascript/sandbox_deadline.hpp"

namespace quarvel {

bool sandbox_deadline_passed(SteadyInstant deadline) { return std::chrono::steady_clock::now() >= deadline; }

}  // namespace quarvel
