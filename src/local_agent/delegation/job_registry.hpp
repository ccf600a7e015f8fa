#pragma once
// The process-wide registry of delegated jobs that run: one handle per job id, from the
// commit that made the job "running" until its task has stored the final status.
//
// A job has two signals, each set once for good: cancel (the job tools set it, the job's task
// watches it) and done (the job's task sets it when its status is stored, the job tools wait
// for it). Each is a std::stop_source held by its one sender; a receiver's token reads it as
// set (stop requested) or closed (its sender gone without setting it).
//
// Lock order: the registry before the account database connection, everywhere.
#include <chrono>
#include <initializer_list>
#include <map>
#include <stop_token>
#include <string>

#include "common/guarded.hpp"

namespace quarvel {

// What the job tools keep of a running job.
struct JobHandle {
  std::stop_source cancel;  // the sender of the job's cancel signal
  std::stop_token done;     // a receiver of its done signal
};

using JobRegistry = Guarded<std::map<std::string, JobHandle, std::less<>>>;

// The process's registry, made on first use.
JobRegistry& job_registry();

// A signal is set, or closed without being set.
inline bool signal_set_or_closed(const std::stop_token& signal) {
  return signal.stop_requested() || !signal.stop_possible();
}

// Waits until one of `signals` is set or `until` has come, whichever is first; a closed
// signal wakes nobody, so callers that must see one close bound `until` themselves.
void wait_for_any(std::initializer_list<std::stop_token> signals, std::chrono::steady_clock::time_point until);

}  // namespace quarvel
