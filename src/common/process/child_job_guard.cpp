// The guard of a contained child: our stand-in for a kill-on-close job object. It is the
// whole of a small program of its own (quarvel-job-guard), so that starting it copies
// nothing of a large process; it makes only async-signal-safe calls, with every buffer on
// its stack.
//
// It is a subreaper, so whatever the child starts stays below the guard even when it
// leaves the child's process group or its parent ends. It ends the tree when the lifeline
// gets a byte (the handle was dropped or killed) or reaches its end (our process is gone,
// however it ended; then it also deletes the orphan folder). A process of the tree that it may
// not signal (one that took root's rights through sudo, say) is never waited for: the guard
// exits 1 at once, and that process passes to the subreaper above.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "common/process/child_launch.hpp"

namespace quarvel {
namespace {

// Without a pidfd the child's end is looked for at this interval.
constexpr int kExitCheckMs = 10;
// Deeper folders than this are left behind by the orphan clean-up.
constexpr int kMaxFolderDepth = 48;

void pause_briefly() {
  struct timespec pause {0, kExitCheckMs * 1'000'000L};
  ::nanosleep(&pause, nullptr);
}

void write_fully(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // our process is gone, or the pipe broke: nobody to tell
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

void report_exit(int status_fd, const siginfo_t& info) {
  GuardExit exit{info.si_code == CLD_EXITED ? 1 : 0, info.si_status};
  write_fully(status_fd, &exit, sizeof exit);
}

// What one round of kills did to the children our single thread lists.
struct ListedKill {
  bool listed;  // false: there is no list, or it cannot be read
  int killed;   // took the signal (or had already ended)
  int refused;  // refused it: a child that took rights we lack (a set-user-ID program)
};

// SIGKILL to every direct child, as the list of our single thread names them.
ListedKill kill_listed_children(int list) {
  ListedKill round{false, 0, 0};
  if (::lseek(list, 0, SEEK_SET) != 0) return round;
  char buffer[1024];
  long pid = 0;
  bool in_number = false;
  auto kill_one = [&round](long child) {
    if (::kill(static_cast<pid_t>(child), SIGKILL) == 0) {
      ++round.killed;
    } else if (errno == EPERM) {
      ++round.refused;
    }
  };
  for (;;) {
    const ssize_t n = ::read(list, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return round;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        kill_one(pid);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) kill_one(pid);
  round.listed = true;
  return round;
}

// Ends the child's tree and reaps it. False when the tree could not be ended whole: without a
// list only the child's group was ended, and what had left it passes on when we exit; a child
// that refuses our signal is never waited for: once only such children are left we exit, and
// they pass on to be reaped where they end. The child is still unreaped here, so its pid and
// group id cannot belong to anyone else.
bool end_tree(pid_t child, bool& reported, int status_fd) {
  if (child > 0) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
  }
  for (;;) {
    const ListedKill round = kill_listed_children(kGuardChildrenFd);
    // Waiting blocks only while every listed child took the signal, and so ends at once.
    const bool block = round.listed && round.refused == 0;
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | __WALL | (block ? 0 : WNOHANG)) < 0) {
      if (errno == EINTR) continue;
      return true;  // ECHILD: nothing is left below us
    }
    if (info.si_pid == 0) {
      // Without a list, reap what has ended and stop once the child itself is reaped.
      if (!round.listed && reported) return false;
      if (round.listed && round.killed == 0) return false;  // only children we may not signal are left
      pause_briefly();
      continue;
    }
    if (info.si_pid == child && !reported) {
      report_exit(status_fd, info);
      reported = true;
      if (!round.listed) return false;
    }
  }
}

// Deletes `name` below `parent` without following links; what cannot be deleted stays.
void remove_tree(int parent, const char* name, int depth) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parent, name, 0);
    return;
  }
  if (depth < kMaxFolderDepth) {
    // Deleting while listing may make the listing skip entries: list again until a pass
    // finds nothing it could delete.
    bool removed_any = true;
    while (removed_any) {
      removed_any = false;
      ::lseek(fd, 0, SEEK_SET);
      alignas(8) char buffer[2048];
      for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
          const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
          at += entry->d_reclen;
          const char* child = entry->d_name;
          if (child[0] == '.' && (child[1] == '\0' || (child[1] == '.' && child[2] == '\0'))) continue;
          if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
            remove_tree(fd, child, depth + 1);
          } else {
            ::unlinkat(fd, child, 0);
          }
          removed_any = removed_any || ::faccessat(fd, child, F_OK, AT_SYMLINK_NOFOLLOW) != 0;
        }
      }
    }
  }
  ::close(fd);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The child's pid from its decimal text; 0 when it is not one.
pid_t parse_pid(const char* text) {
  long value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9' || value > 0x3FFFFFFF) return 0;
    value = value * 10 + (*text - '0');
  }
  return static_cast<pid_t>(value);
}

}  // namespace

[[noreturn]] void run_job_guard(int argc, char** argv) {
  const pid_t child = argc == kGuardArguments ? parse_pid(argv[1]) : 0;
  siginfo_t probe{};
  // Only a child of ours is ever signalled: a pid that is not one ends the guard at once.
  if (child <= 0 || ::waitid(P_PID, static_cast<id_t>(child), &probe, WEXITED | WNOHANG | WNOWAIT) != 0) ::_exit(127);
  const char* const orphan_folder = argv[2][0] != '\0' ? argv[2] : nullptr;

  // Signals our starter ignored stay ignored across the exec (SIGCHLD would reap the
  // child behind our back): every one back to its default, then unblocked.
  restore_default_signals();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);  // reports to a process that is gone just fail
  // Nothing of the tree may trace us or write our memory (it runs as our user).
  ::prctl(PR_SET_DUMPABLE, 0);
  // Nothing of whoever started us beyond our own descriptors, every other guard's
  // lifeline above all.
  ::syscall(SYS_close_range, static_cast<unsigned>(kGuardChildPidFd + 1), ~0u, 0u);
  // The child's pidfd, unless our starter had none to give.
  const int child_fd = ::syscall(SYS_fcntl, kGuardChildPidFd, F_GETFD) >= 0 ? kGuardChildPidFd : -1;
  // The lifeline is read without waiting after every wake-up, so that it is seen even when the
  // tree leaves us no poll (our open-file limit cut below the descriptors polled).
  ::syscall(SYS_fcntl, kGuardLifelineFd, F_SETFL, O_NONBLOCK);
  bool reported = false;
  bool orphaned = false;
  for (;;) {
    if (!reported) {
      siginfo_t info{};
      // WNOWAIT leaves the child unreaped: its pid stays ours to signal until end_tree.
      if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) {
        report_exit(kGuardStatusFd, info);
        reported = true;
      }
    }
    const bool watch_child = !reported && child_fd >= 0;
    pollfd fds[2] = {{kGuardLifelineFd, POLLIN, 0}, {child_fd, POLLIN, 0}};
    const int timeout = !reported && child_fd < 0 ? kExitCheckMs : -1;
    // A refused poll (no memory, or too few descriptors allowed) becomes a nap.
    if (::poll(fds, watch_child ? 2 : 1, timeout) < 0 && errno != EINTR) pause_briefly();
    char byte;
    const ssize_t n = ::read(kGuardLifelineFd, &byte, 1);
    if (n > 0) break;
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      orphaned = true;
      break;
    }
  }

  const bool whole = end_tree(child, reported, kGuardStatusFd);
  if (orphaned && orphan_folder != nullptr) remove_tree(AT_FDCWD, orphan_folder, 0);
  ::_exit(whole ? 0 : 1);
}

}  // namespace quarvel
