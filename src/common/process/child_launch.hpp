#pragma once
// What a cloned process needs to become a child program, and what the guard program of a
// contained child is given. Everything is prepared before the clone; after it only
// async-signal-safe calls are made, because the cloning process has other threads (and,
// with CLONE_VM, shares its memory with the clone until the exec).
#include <signal.h>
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
  // Each limit within the hard limit inherited: only a privileged process may raise that.
  std::uint64_t address_space_limit;  // 0: none; else RLIMIT_AS, and RLIMIT_CORE 0
  std::uint64_t process_limit;        // 0: none; else RLIMIT_NPROC
  bool new_session;                   // a session of its own: no controlling terminal
  // A contained child, once in its own group, waits until its guard runs the guard program:
  // a tree that stops its guard before then would stop the starter, which waits for that.
  // The gate's read end, -1 for none; its write end is the child's copy to close first.
  int gate = -1;
  int gate_write = -1;
};

// Code that runs in a clone, which shares our memory on a stack of its own until it runs its
// program, is never instrumented by AddressSanitizer: the clone would otherwise keep the
// sanitizer's books of the thread that cloned it (its frames moved to the heap, its stack's
// bounds) and leave them wrong for that thread, and its large locals would not stay on its stack.
#define QUARVEL_IN_CLONE __attribute__((no_sanitize_address))

// Every signal back to its default handling, then none blocked: async-signal-safe.
QUARVEL_IN_CLONE inline void restore_default_signals() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Leads its own process group (or session), dies with `parent`, then runs the program.
[[noreturn]] QUARVEL_IN_CLONE void become_child(ExecPlan plan, pid_t parent);

// The guard of contained children is a program of its own, beside the executable that
// starts it: a process started from a copy of ours would share (or copy) our whole
// address space, which costs milliseconds in a large process and pins its memory.
inline constexpr std::string_view kJobGuardFileName = "quarvel-job-guard";

// How the guard program starts. The starter's clone (sharing its memory until an exec)
// becomes a subreaper, clones the child from itself (so the child is its child and below
// it from the first instant), then execs the guard program: the subreaper setting and the
// parenthood survive the exec. The program's descriptors: 0 to 2 are /dev/null; 3 the
// lifeline (a byte asks for the end; end of input means the starting process is gone); 4
// the status pipe; 5 the list of its children and 6 the child's pidfd, each closed where the
// system has none. Those two are opened by the clone, before the child may run its program,
// so that nothing the tree does to the guard later (cutting its open-file limit, say) takes
// them away. Its arguments: the child's pid, then the orphan folder (deleted after the end
// when the starting process is gone) or "". Its environment is empty.
inline constexpr int kGuardLifelineFd = 3;
inline constexpr int kGuardStatusFd = 4;
inline constexpr int kGuardChildrenFd = 5;
inline constexpr int kGuardChildPidFd = 6;
inline constexpr int kGuardArguments = 3;  // argv[0], the child's pid, the orphan folder

// The guard's report on its status pipe, once the child has ended.
struct GuardExit {
  std::int32_t exited;  // 1: `value` is the exit code; 0: `value` is the ending signal
  std::int32_t value;
};

// The guard program's whole work: ends the child's whole tree when the lifeline asks for
// it or closes, then exits 0; or 1 when it could not end it whole: it could not list its
// children, having ended only the child's group, or only children that refuse its signal are
// left (set-user-ID programs that took rights it lacks), which it does not wait for. The rest
// passes to the subreaper above it. Exits 127 at once when its arguments are not what a
// starter gives.
[[noreturn]] void run_job_guard(int argc, char** argv);

}  // namespace quarvel
