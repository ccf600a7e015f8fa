// The few C library calls the guard makes, each one system call, so that the guard links
// no C library at all: a static glibc program touches some twenty pages and makes a dozen
// calls of its own set-up before main, which on a virtual machine costs the guard over a
// millisecond of every contained start, on the processor its starter wakes up on. Only
// what the guard calls is here, with glibc's meaning (-1 and errno on failure).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <poll.h>
#include <stdarg.h>
#include <time.h>

#if !defined(__x86_64__)
#error "the job guard's system calls are written for x86-64"
#endif

namespace {

int error_number = 0;

long raw_syscall(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0) {
  register long r10 __asm__("r10") = a4;
  register long r8 __asm__("r8") = a5;
  register long r9 __asm__("r9") = a6;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}

// The kernel's answer in the C library's form.
long checked(long result) {
  if (result < 0 && result > -4096) {
    error_number = static_cast<int>(-result);
    return -1;
  }
  return result;
}

long call(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0) {
  return checked(raw_syscall(number, a1, a2, a3, a4, a5, a6));
}

// A call of a variadic C function: its first argument, then five read from the list (as the
// C library does; the kernel ignores those a call does not take).
long call_with_rest(long number, long first, va_list rest) {
  long a[5];
  for (long& value : a) value = va_arg(rest, long);
  return call(number, first, a[0], a[1], a[2], a[3], a[4]);
}

// The kernel's struct sigaction on x86-64.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

}  // namespace

extern "C" {

// The guard has one thread.
int* __errno_location() noexcept { return &error_number; }

// The program's entry: the kernel leaves argc, then argv, at the stack pointer.
[[noreturn]] void quarvel_job_guard_main(int argc, char** argv);
__asm__(R"(
  .text
  .globl _start
  .type _start, @function
_start:
  xor %ebp, %ebp
  mov (%rsp), %rdi
  lea 8(%rsp), %rsi
  and $-16, %rsp
  call quarvel_job_guard_main
  hlt
)");

[[noreturn]] void _exit(int status) noexcept {
  for (;;) raw_syscall(SYS_exit_group, status);
}

long syscall(long number, ...) noexcept {
  va_list arguments;
  va_start(arguments, number);
  const long first = va_arg(arguments, long);
  const long result = call_with_rest(number, first, arguments);
  va_end(arguments);
  return result;
}

ssize_t read(int fd, void* buffer, size_t size) noexcept {
  return call(SYS_read, fd, reinterpret_cast<long>(buffer), static_cast<long>(size));
}

ssize_t write(int fd, const void* buffer, size_t size) noexcept {
  return call(SYS_write, fd, reinterpret_cast<long>(buffer), static_cast<long>(size));
}

int openat(int folder, const char* path, int flags, ...) noexcept {
  long mode = 0;  // only read when the call creates a file
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, int);
    va_end(arguments);
  }
  return static_cast<int>(call(SYS_openat, folder, reinterpret_cast<long>(path), flags, mode));
}

int close(int fd) noexcept { return static_cast<int>(call(SYS_close, fd)); }

off_t lseek(int fd, off_t offset, int whence) noexcept { return call(SYS_lseek, fd, offset, whence); }

int unlinkat(int folder, const char* path, int flags) noexcept {
  return static_cast<int>(call(SYS_unlinkat, folder, reinterpret_cast<long>(path), flags));
}

// Flags need faccessat2; where the kernel has none, whether the name exists (F_OK) is
// asked of fstatat, as the C library does.
int faccessat(int folder, const char* path, int mode, int flags) noexcept {
  const long result = raw_syscall(SYS_faccessat2, folder, reinterpret_cast<long>(path), mode, flags);
  if (result != -ENOSYS || mode != F_OK) return static_cast<int>(checked(result));
  struct stat status;
  return static_cast<int>(call(SYS_newfstatat, folder, reinterpret_cast<long>(path), reinterpret_cast<long>(&status),
                               flags & AT_SYMLINK_NOFOLLOW));
}

int prctl(int option, ...) noexcept {
  va_list arguments;
  va_start(arguments, option);
  const long result = call_with_rest(SYS_prctl, option, arguments);
  va_end(arguments);
  return static_cast<int>(result);
}

int kill(pid_t pid, int signal) noexcept { return static_cast<int>(call(SYS_kill, pid, signal)); }

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) noexcept {
  return static_cast<int>(call(SYS_waitid, type, id, reinterpret_cast<long>(info), options, 0));
}

int poll(struct pollfd* fds, nfds_t count, int timeout) noexcept {
  return static_cast<int>(call(SYS_poll, reinterpret_cast<long>(fds), static_cast<long>(count), timeout));
}

int nanosleep(const struct timespec* duration, struct timespec* remaining) noexcept {
  return static_cast<int>(call(SYS_nanosleep, reinterpret_cast<long>(duration), reinterpret_cast<long>(remaining)));
}

int sigemptyset(sigset_t* set) noexcept {
  for (unsigned long& word : set->__val) word = 0;
  return 0;
}

// The kernel's sets hold the first 64 signals, all there are.
int sigprocmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  return static_cast<int>(
      call(SYS_rt_sigprocmask, how, reinterpret_cast<long>(set), reinterpret_cast<long>(old), sizeof(unsigned long)));
}

// Default and ignored handling only: a handler would need a return trampoline, which the
// guard has no use for.
int sigaction(int signal, const struct sigaction* action, struct sigaction* old) noexcept {
  KernelSigaction given{};
  if (action != nullptr) {
    if (action->sa_handler != SIG_DFL && action->sa_handler != SIG_IGN) {
      error_number = EINVAL;
      return -1;
    }
    given.handler = action->sa_handler;
    given.flags = static_cast<unsigned long>(action->sa_flags);
    given.mask = action->sa_mask.__val[0];
  }
  KernelSigaction previous{};
  const long result = call(SYS_rt_sigaction, signal, action != nullptr ? reinterpret_cast<long>(&given) : 0,
                           old != nullptr ? reinterpret_cast<long>(&previous) : 0, sizeof(unsigned long));
  if (result == 0 && old != nullptr) {
    *old = {};
    old->sa_handler = previous.handler;
    old->sa_flags = static_cast<int>(previous.flags);
    old->sa_mask.__val[0] = previous.mask;
  }
  return static_cast<int>(result);
}

}  // extern "C"
