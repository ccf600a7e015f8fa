#include "common/process/system_call_filter.hpp"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "common/sanitizer_build.hpp"

namespace quarvel {
namespace {

constexpr int kComputingCalls[] = {
    SYS_read, SYS_write, SYS_close, SYS_poll,
    // sysinfo: the C library's qsort sizes its buffer by the machine's memory.
    SYS_brk, SYS_mmap, SYS_munmap, SYS_mremap, SYS_mprotect, SYS_madvise, SYS_sysinfo,
    SYS_futex, SYS_clock_gettime, SYS_gettimeofday, SYS_sched_yield,
    SYS_rt_sigreturn, SYS_rt_sigprocmask, SYS_rt_sigpending, SYS_rt_sigtimedwait, SYS_restart_syscall,
    SYS_exit, SYS_exit_group,
};

// Exactly what glibc's pthread_create asks for, with no exit signal: the thread shares memory,
// files, signal handlers, semaphore undo lists and process. Any flag more (a new parent,
// tracing, namespaces, a vfork) is another call, and kills.
constexpr unsigned long kThreadFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SYSVSEM | CLONE_SIGHAND |
                                       CLONE_THREAD | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
// What the C library does for the first thread (its signal handlers) and a new thread for itself.
constexpr int kThreadStartCalls[] = {SYS_rt_sigaction, SYS_set_robust_list, SYS_rseq};

// Calls that look a path up only to tell of what is there.
constexpr int kPathLookupCalls[] = {SYS_access,   SYS_faccessat, SYS_faccessat2, SYS_readlink, SYS_readlinkat,
                                    SYS_stat,     SYS_lstat,     SYS_newfstatat, SYS_statx};

// The flags a read-only open may carry beside O_RDONLY (which is 0).
constexpr unsigned long kReadOnlyOpenFlags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
constexpr unsigned long kLow32Bits = 0xFFFF'FFFFul;

struct FilterRelease {
  void operator()(scmp_filter_ctx context) const { seccomp_release(context); }
};

std::string refused(const char* what, int code) {
  return std::string("cannot confine the process (") + what + "): " + std::strerror(code < 0 ? -code : code);
}

}  // namespace

SystemCallFilter computing_filter() {
  return SystemCallFilter{.allowed = {std::begin(kComputingCalls), std::end(kComputingCalls)}, .threads = false};
}

Status confine_system_calls(const SystemCallFilter& filter) {
  // Set by hand as well as by the library: the filter may not be loaded without it, and no exec
  // (which the filter forbids anyway) could ever gain privileges.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(refused("no_new_privs", errno));
  if constexpr (build::kSanitizerBuild) return {};
  std::unique_ptr<void, FilterRelease> context(seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (!context) return fail("cannot confine the process: no filter");
  // Threads that already run are filtered too.
  if (int code = seccomp_attr_set(context.get(), SCMP_FLTATR_CTL_TSYNC, 1); code != 0) {
    return fail(refused("thread sync", code));
  }
  // A call in another architecture's numbering ends the process, as any call off the list does;
  // libseccomp's default would end only the thread that made it.
  if (int code = seccomp_attr_set(context.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); code != 0) {
    return fail(refused("architecture action", code));
  }
  // The calls as a binary tree rather than a list: the kernel runs the filter for every call
  // number when it installs it (and the child at each call), so a shorter path is a faster start.
  if (int code = seccomp_attr_set(context.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2); code != 0) {
    return fail(refused("optimisation", code));
  }
  const auto allow = [&](int call) { return seccomp_rule_add(context.get(), SCMP_ACT_ALLOW, call, 0); };
  std::vector<int> calls = filter.allowed;
  std::sort(calls.begin(), calls.end());
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  for (int call : calls) {
    if (int code = allow(call); code != 0) return fail(refused("rule", code));
  }
  if (filter.threads) {
    // All of the low 32 bits, the only ones the kernel reads of clone's flags.
    const scmp_arg_cmp thread_flags = SCMP_A0(SCMP_CMP_MASKED_EQ, kLow32Bits, kThreadFlags);
    if (int code = seccomp_rule_add(context.get(), SCMP_ACT_ALLOW, SYS_clone, 1, thread_flags); code != 0) {
      return fail(refused("clone rule", code));
    }
    if (int code = seccomp_rule_add(context.get(), SCMP_ACT_ERRNO(ENOSYS), SYS_clone3, 0); code != 0) {
      return fail(refused("clone3 rule", code));
    }
    for (int call : kThreadStartCalls) {
      if (int code = allow(call); code != 0) return fail(refused("rule", code));
    }
  }
  if (filter.read_only_opens) {
    // No flag but those, in the low 32 bits: the kernel reads the flags as an int.
    const scmp_arg_cmp read_only = SCMP_A2(SCMP_CMP_MASKED_EQ, kLow32Bits & ~kReadOnlyOpenFlags, 0);
    if (int code = seccomp_rule_add(context.get(), SCMP_ACT_ALLOW, SYS_openat, 1, read_only); code != 0) {
      return fail(refused("open rule", code));
    }
  }
  const auto refuse = [&](int call) { return seccomp_rule_add(context.get(), SCMP_ACT_ERRNO(EPERM), call, 0); };
  if (filter.failing_path_lookups) {
    for (int call : kPathLookupCalls) {
      if (int code = refuse(call); code != 0) return fail(refused("lookup rule", code));
    }
  } else if (filter.read_only_opens) {
    if (int code = refuse(SYS_newfstatat); code != 0) return fail(refused("stat rule", code));
  }
  if (int code = seccomp_load(context.get()); code != 0) return fail(refused("load", code));
  return {};
}

void load_time_zone_for_good() {
  ::setenv("TZ", ":/etc/localtime", /*overwrite=*/0);
  ::tzset();
}

int unconfined_exit(const std::string& why) {
  const std::string line = "quarvel: " + why + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  return 101;
}

}  // namespace quarvel
