#pragma once
// What a cloned process needs to become a child program, and what the guard program of a
// contained child is given. Everything is prepared before the clone; after it only
// async-signal-safe calls are made, because the cloning process has other threads (and,
// with CLONE_VM, shares its memory with the clone until the exec).
#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace quarvel {

struct ExecPlan {
  int stdio[3];  // become the child's 0, 1 and 2
  int report;    // write end: an int, errno when the program could not be started
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_folder;  // null: keep the current one
};

// Leads its own process group, dies with `parent`, then runs the program.
[[noreturn]] void become_child(ExecPlan plan, pid_t parent);

// The guard of contained children is a program of its own, beside the executable that
// starts it: a process started from a copy of ours would share (or copy) our whole
// address space, which costs milliseconds in a large process and pins its memory.
inline constexpr std::string_view kJobGuardFileName = "quarvel-job-guard";

// How the guard program is started. Its descriptors: 0 to 2 are /dev/null; 3 to 5 become
// the child's 0 to 2; 6 is the start report (ExecPlan::report); 7 the lifeline (a byte
// asks for the end; end of input means the starting process is gone); 8 the status pipe.
// Its arguments: the orphan folder (deleted after the end when the starting process is
// gone) or "", the child's working folder or "", then the child's program and arguments
// (argv[0] first). Its environment is the child's.
inline constexpr int kGuardStdioFd = 3;
inline constexpr int kGuardReportFd = 6;
inline constexpr int kGuardLifelineFd = 7;
inline constexpr int kGuardStatusFd = 8;
inline constexpr int kGuardArgumentsBeforeProgram = 3;  // argv[0], the orphan folder, the working folder

// Reported through the start report by a guard that could not become a subreaper.
inline constexpr int kGuardContainFailed = -1;

// The guard's reports on its status pipe, in this order: the child's pid (one
// std::int32_t), then once the child has ended a GuardExit record.
struct GuardExit {
  std::int32_t exited;  // 1: `value` is the exit code; 0: `value` is the ending signal
  std::int32_t value;
};

// The guard program's whole work: becomes the parent and subreaper of the child, then
// ends the child's whole tree when the lifeline asks for it or closes. Exits 127 when it
// cannot start (having said why on the start report where it could).
[[noreturn]] void run_job_guard(int argc, char** argv, char** envp);

}  // namespace quarvel
