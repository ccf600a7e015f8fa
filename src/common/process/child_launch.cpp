// The last steps of a cloned process before it runs a child program: async-signal-safe
// calls only.
#include "common/process/child_launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quarvel {
namespace {

[[noreturn]] QUARVEL_IN_CLONE void report_and_exit(int report, int error) {
  [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// Soft and hard limit to `wanted`, or to the hard limit we inherited when that is lower:
// only a privileged process may raise its hard limit. 0 or the errno.
QUARVEL_IN_CLONE int limit_within_hard(int resource, rlim_t wanted) {
  struct rlimit inherited {};
  if (::getrlimit(resource, &inherited) != 0) return errno;
  const rlim_t value = wanted < inherited.rlim_max ? wanted : inherited.rlim_max;
  const struct rlimit limit {value, value};
  return ::setrlimit(resource, &limit) == 0 ? 0 : errno;
}

}  // namespace

// Runs in the cloned child.
[[noreturn]] QUARVEL_IN_CLONE void become_child(ExecPlan plan, pid_t parent) {
  // A new session also leads a new group whose id is the pid, like setpgid(0, 0).
  if (plan.new_session) {
    if (::setsid() < 0) report_and_exit(plan.report, errno);
  } else {
    ::setpgid(0, 0);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
  if (plan.gate >= 0) {
    // Every write end closes when the guard runs its program (or dies): then the end of input.
    ::close(plan.gate_write);
    char byte;
    while (::read(plan.gate, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(plan.gate);
  }

  // Handlers first, while every signal is still blocked: a child that shares our memory
  // must never run one of our handlers.
  restore_default_signals();

  // Lift every source above 2 first, so one dup2 cannot overwrite another's source.
  for (int& fd : plan.stdio) {
    if (fd < 3) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) report_and_exit(plan.report, errno);
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(plan.stdio[target], target) < 0) report_and_exit(plan.report, errno);
  }
  // Descriptors some library opened without O_CLOEXEC must not reach the child either.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);

  if (plan.working_folder != nullptr && ::chdir(plan.working_folder) != 0) report_and_exit(plan.report, errno);
  if (plan.address_space_limit != 0) {
    if (const int error = limit_within_hard(RLIMIT_AS, plan.address_space_limit); error != 0) {
      report_and_exit(plan.report, error);
    }
    if (const int error = limit_within_hard(RLIMIT_CORE, 0); error != 0) report_and_exit(plan.report, error);
  }
  if (plan.process_limit != 0) {
    if (const int error = limit_within_hard(RLIMIT_NPROC, plan.process_limit); error != 0) {
      report_and_exit(plan.report, error);
    }
  }
  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(plan.report, errno);
}

}  // namespace quarvel
