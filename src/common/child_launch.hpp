#pragma once
// What a forked process needs to become a child program, or the guard of a contained
// child. Everything is prepared before fork(); after it only async-signal-safe calls
// are made, because the forking process has other threads.
#include <sys/types.h>

#include <cstdint>

namespace quarvel {

struct ExecPlan {
  int stdio[3];  // become the child's 0, 1 and 2
  int report;    // write end: an int, errno when the program could not be started
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_folder;  // null: keep the current one
  std::uint64_t address_space_limit;  // 0: none; else RLIMIT_AS, and RLIMIT_CORE 0
};

// Leads its own process group, dies with `parent`, then runs the program.
[[noreturn]] void become_child(ExecPlan plan, pid_t parent);

// Reported through ExecPlan::report by a guard that could not become a subreaper.
inline constexpr int kGuardContainFailed = -1;

// The guard's reports on its status pipe, in this order: the child's pid (one
// std::int32_t), then once the child has ended a GuardExit record.
struct GuardExit {
  std::int32_t exited;  // 1: `value` is the exit code; 0: `value` is the ending signal
  std::int32_t value;
};

struct GuardPlan {
  ExecPlan exec;
  int lifeline;               // read end: a byte asks for the end; end of input means our process is gone
  int status;                 // write end of the status pipe
  const char* orphan_folder;  // deleted after the end when our process is gone; null: none
};

// Becomes the parent and subreaper of the child, then ends the child's whole tree when
// the lifeline asks for it or closes.
[[noreturn]] void become_job_guard(GuardPlan plan);

}  // namespace quarvel
