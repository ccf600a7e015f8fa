// The last steps of a cloned process before it runs a child program: async-signal-safe
// calls only.
#include "common/child_launch.hpp"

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

[[noreturn]] void report_and_exit(int report, int error) {
  [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

// Runs in the cloned child.
[[noreturn]] void become_child(ExecPlan plan, pid_t parent) {
  // A new session also leads a new group whose id is the pid, like setpgid(0, 0).
  if (plan.new_session) {
    if (::setsid() < 0) report_and_exit(plan.report, errno);
  } else {
    ::setpgid(0, 0);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the line above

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
    const struct rlimit space {plan.address_space_limit, plan.address_space_limit};
    const struct rlimit no_core {0, 0};
    if (::setrlimit(RLIMIT_AS, &space) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0) {
      report_and_exit(plan.report, errno);
    }
  }
  if (plan.process_limit != 0) {
    const struct rlimit processes {plan.process_limit, plan.process_limit};
    if (::setrlimit(RLIMIT_NPROC, &processes) != 0) report_and_exit(plan.report, errno);
  }
  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(plan.report, errno);
}

}  // namespace quarvel
