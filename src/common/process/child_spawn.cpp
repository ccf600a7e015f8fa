// Starting a child: everything the child needs is prepared before it is cloned, because
// between the clone and exec() only async-signal-safe calls are allowed.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "common/process/adopted_orphans.hpp"
#include "common/process/child_launch.hpp"
#include "common/process/child_process.hpp"
#include "common/process/child_process_state.hpp"
#include "common/process/spawner_thread.hpp"
#include "common/process/user_tasks.hpp"

extern char** environ;

namespace quarvel {
namespace {

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

// An in-memory file holding the bytes, read from its start: the child's input arrives whole
// without waiting for us to refill a pipe.
Result<OwnedFd> make_input_file(const std::vector<std::string_view>& pieces) {
  OwnedFd file(::memfd_create("quarvel-child-input", MFD_CLOEXEC));
  if (!file) return fail(std::string("memfd_create failed: ") + std::strerror(errno));
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const ssize_t written = ::write(file.get(), piece.data(), piece.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return fail(std::string("cannot write the child's input: ") + std::strerror(errno));
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail(std::string("lseek failed: ") + std::strerror(errno));
  return file;
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe failed: ") + std::strerror(errno));
  return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Status check_launch(const ChildSpec& launch) {
  if (launch.program.empty() || has_nul(launch.program.native())) return fail("invalid program path");
  for (const auto& argument : launch.arguments) {
    if (has_nul(argument)) return fail("argument contains a NUL byte");
  }
  if (launch.inherit_environment && !launch.environment.empty()) {
    return fail("an inherited environment takes no extra variables");
  }
  for (const auto& [name, value] : launch.environment) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return fail("invalid environment variable name or value");
    }
  }
  if (launch.working_folder && (launch.working_folder->empty() || has_nul(launch.working_folder->native()))) {
    return fail("invalid working folder");
  }
  if (launch.address_space_limit == std::uint64_t{0}) return fail("an address space limit of 0 bytes");
  if (launch.added_process_limit == std::uint64_t{0}) return fail("a process limit of 0");
  if (launch.adopt_orphans && (!launch.contain_descendants || !launch.new_session)) {
    return fail("adopting orphans needs a contained child in a session of its own");
  }
  if (launch.stdout_mode == ChildStdio::bytes || launch.stderr_mode == ChildStdio::bytes) {
    return fail("only standard input can be given bytes");
  }
  if (launch.stdin_mode != ChildStdio::bytes && !launch.stdin_bytes.empty()) {
    return fail("input bytes need standard input in bytes mode");
  }
  return {};
}

// Reads the int a failed start reports; 0 when the pipe closed without one (started).
int read_start_report(int fd) {
  int error = 0;
  ssize_t got;
  while ((got = ::read(fd, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  return got > 0 ? error : 0;
}

struct ChildStart {
  ExecPlan plan;
  pid_t parent;
};

QUARVEL_IN_CLONE int start_child(void* start) {
  const auto* given = static_cast<const ChildStart*>(start);
  become_child(given->plan, given->parent);
}

// The clone shares our memory and we are suspended until it runs its program or gives up
// (vfork, on a stack of its own): nothing of our address space is copied, which costs
// milliseconds for a large process, and its start report is ready when we resume. Every
// signal is blocked meanwhile so that none of our handlers runs in the clone.
// `flags`: CLONE_VFORK, or none for a guard's child, which runs beside the guard's clone.
QUARVEL_IN_CLONE pid_t clone_and_run(int (*entry)(void*), void* argument, char* stack_top, int& error, int flags) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(entry, stack_top, CLONE_VM | SIGCHLD | flags, argument);
  if (pid < 0) error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pid;
}

// A guard's clone runs on the upper part of a clone stack and gives the lower part to the
// child it clones.
constexpr std::size_t kChildStackBytes = 64 * 1024;
constexpr std::size_t kCloneStackBytes = 2 * kChildStackBytes;

// A thread's stack for the clones it starts, mapped on its first clone and kept until the
// thread ends: with CLONE_VFORK it is free again whenever clone returns, and unmapping a
// region of ours costs a TLB flush on every CPU our threads ran on.
class KeptCloneStack {
 public:
  KeptCloneStack() = default;
  KeptCloneStack(const KeptCloneStack&) = delete;
  KeptCloneStack& operator=(const KeptCloneStack&) = delete;
  ~KeptCloneStack() {
    if (base_ != nullptr) ::munmap(base_, kCloneStackBytes);
  }

  // Null when it cannot be mapped.
  char* top(int& error) {
    if (base_ == nullptr) {
      void* stack = ::mmap(nullptr, kCloneStackBytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (stack == MAP_FAILED) {
        error = errno;
        return nullptr;
      }
      base_ = static_cast<char*>(stack);
    }
    return base_ + kCloneStackBytes;
  }

 private:
  char* base_ = nullptr;
};

// A clone on the calling thread's kept stack.
pid_t clone_on_kept_stack(int (*entry)(void*), void* argument, int& error) {
  thread_local KeptCloneStack stack;
  char* const top = stack.top(error);
  return top != nullptr ? clone_and_run(entry, argument, top, error, CLONE_VFORK) : -1;
}

// What the clone that becomes the guard program needs; see child_launch.hpp for how the
// guard starts. The results are written into our memory, which the clone shares.
struct GuardStart {
  ExecPlan child;
  int null_device;
  int lifeline;
  int status;
  const char* program;
  char* const* argv;  // argv[1] is room for the child's pid, written by the clone
  std::size_t pid_room;
  char* const* envp;
  pid_t child_pid = -1;
  int error = 0;  // why the child or the guard could not start
  bool contain_failed = false;
};

// Decimal text of a positive pid into `out` (room for `room` bytes with the NUL).
QUARVEL_IN_CLONE bool write_pid(pid_t pid, char* out, std::size_t room) {
  char digits[16];
  std::size_t count = 0;
  for (auto value = static_cast<unsigned long>(pid); value > 0 || count == 0; value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  if (count + 1 > room) return false;
  for (std::size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  out[count] = '\0';
  return true;
}

// Runs in the clone: async-signal-safe calls only.
QUARVEL_IN_CLONE int start_guard(void* start) {
  auto* given = static_cast<GuardStart*>(start);
  ::setpgid(0, 0);  // keyboard signals for our process group do not reach the guard
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    given->contain_failed = true;
    ::_exit(127);
  }
  // With SIGCHLD ignored the kernel reaps an ended child at once: one that ended before
  // the guard program resets its signals would leave it nothing to watch. This clone's
  // copy of our handlers takes the default first.
  struct sigaction child_signal {};
  child_signal.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &child_signal, nullptr);
  // The child, cloned from this clone: its parent and subreaper from the first instant.
  // A child that cannot run its program says so on the start report, which we leave to
  // our starter; the guard then only sees it end. It runs beside this clone (no vfork) and
  // waits at the gate until this clone has run the guard program: our starter resumes then,
  // and waits on the start report until the child has run its own, so the child's stack
  // below stays untouched until then.
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) {
    given->error = errno;
    ::_exit(127);
  }
  ChildStart child{given->child, ::getpid()};
  child.plan.gate = gate[0];
  child.plan.gate_write = gate[1];
  alignas(16) char child_stack[kChildStackBytes];
  int clone_error = 0;
  const pid_t pid = clone_and_run(start_child, &child, child_stack + sizeof child_stack, clone_error, 0);
  if (pid < 0) {
    given->error = clone_error;
    ::_exit(127);
  }
  given->child_pid = pid;
  if (!write_pid(pid, given->argv[1], given->pid_room)) {
    given->error = E2BIG;  // the child, left without its guard, dies with this clone
    ::_exit(127);
  }
  // What the guard needs to end the tree, opened while the child waits at the gate. Either
  // may be missing (no list of children in this kernel, no pidfd): the guard then does less.
  int children = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  int child_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  // Sources first lifted above every target, so one dup2 cannot overwrite another's source.
  int null_device = given->null_device;
  int lifeline = given->lifeline;
  int status = given->status;
  for (int* fd : {&null_device, &lifeline, &status, &children, &child_pidfd}) {
    if (*fd < 0 || *fd > kGuardChildPidFd) continue;
    *fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, kGuardChildPidFd + 1);
    if (*fd < 0) {
      given->error = errno;
      ::_exit(127);
    }
  }
  int placed_from[kGuardChildPidFd + 1] = {null_device, null_device, null_device};
  placed_from[kGuardLifelineFd] = lifeline;
  placed_from[kGuardStatusFd] = status;
  placed_from[kGuardChildrenFd] = children;
  placed_from[kGuardChildPidFd] = child_pidfd;
  for (int target = 0; target <= kGuardChildPidFd; ++target) {
    // A missing one leaves its number closed, never holding something else of ours.
    const int from = placed_from[target];
    const bool placed = from >= 0 ? ::dup2(from, target) >= 0 : ::close(target) == 0 || errno == EBADF;
    if (!placed) {
      given->error = errno;
      ::_exit(127);
    }
  }
  // Nothing else of ours reaches the guard (the child's pipes and the start report least
  // of all): above its own descriptors, all close at exec.
  ::syscall(SYS_close_range, static_cast<unsigned>(kGuardChildPidFd + 1), ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(given->program, given->argv, given->envp);
  given->error = errno;
  ::_exit(127);
}

// The guard program beside our executable, found once.
const Result<std::string>& job_guard_program() {
  static const Result<std::string> program = []() -> Result<std::string> {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail("cannot resolve the executable's folder: " + error.message());
    std::filesystem::path guard = self.parent_path() / kJobGuardFileName;
    if (::access(guard.c_str(), X_OK) != 0) return fail("no guard program at " + guard.string());
    return guard.string();
  }();
  return program;
}

}  // namespace

Result<ChildProcess> spawn(const ChildSpec& launch) {
  auto started = spawn_child(launch);
  if (!started) return fail(std::move(started.error().message));
  return std::move(*started);
}

std::expected<ChildProcess, SpawnError> spawn_child(const ChildSpec& launch) {
  auto start_failure = [](std::string message) {
    return std::unexpected(SpawnError{SpawnStep::start, std::move(message)});
  };
  if (auto checked = check_launch(launch); !checked) return start_failure(checked.error());
  if (launch.orphan_folder && (!launch.contain_descendants || launch.orphan_folder->empty() ||
                               has_nul(launch.orphan_folder->native()))) {
    return start_failure("an orphan folder needs a contained child and a path");
  }

  std::error_code ec;
  const std::filesystem::path program = std::filesystem::absolute(launch.program, ec);
  if (ec) return start_failure("invalid program path: " + ec.message());
  auto program_failure = [&program](int error) {
    return std::unexpected(
        SpawnError{SpawnStep::start, "cannot start " + program.string() + ": " + std::strerror(error), error});
  };
  std::vector<std::string> argument_texts{program.string()};
  argument_texts.insert(argument_texts.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  for (auto& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  std::vector<std::string> variable_texts;
  for (const auto& [name, value] : launch.environment) variable_texts.push_back(name + "=" + value);
  std::vector<char*> own_environment;
  for (auto& text : variable_texts) own_environment.push_back(text.data());
  own_environment.push_back(nullptr);
  char* const* envp = launch.inherit_environment ? environ : own_environment.data();

  const std::string working_folder = launch.working_folder ? launch.working_folder->string() : std::string();

  OwnedFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device) return start_failure(std::string("cannot open /dev/null: ") + std::strerror(errno));

  // Our ends of the pipes, and the child's ends, indexed by stream number.
  OwnedFd ours[3];
  OwnedFd theirs[3];
  const ChildStdio modes[3] = {launch.stdin_mode, launch.stdout_mode, launch.stderr_mode};
  ExecPlan plan{{null_device.get(), null_device.get(), null_device.get()},
                -1,
                program.c_str(),
                argv.data(),
                envp,
                launch.working_folder ? working_folder.c_str() : nullptr,
                launch.address_space_limit.value_or(0),
                0,
                launch.new_session};
  if (launch.stdin_mode == ChildStdio::bytes) {
    auto input = make_input_file(launch.stdin_bytes);
    if (!input) return start_failure(input.error());
    theirs[0] = std::move(*input);
    plan.stdio[0] = theirs[0].get();
  }
  for (int stream = 0; stream < 3; ++stream) {
    if (modes[stream] != ChildStdio::pipe) continue;
    auto pipe = make_pipe();
    if (!pipe) return start_failure(pipe.error());
    if (launch.pipe_capacity) {
      // Only speed depends on it: a refusal keeps the default room.
      const auto capacity = std::min<std::size_t>(*launch.pipe_capacity, INT_MAX);
      (void)::fcntl(pipe->read.get(), F_SETPIPE_SZ, static_cast<int>(capacity));
    }
    if (stream == 0) {
      ours[stream] = std::move(pipe->write);
      theirs[stream] = std::move(pipe->read);
    } else {
      ours[stream] = std::move(pipe->read);
      theirs[stream] = std::move(pipe->write);
    }
    plan.stdio[stream] = theirs[stream].get();
  }
  auto report = make_pipe();
  if (!report) return start_failure(report.error());
  plan.report = report->write.get();

  auto state = std::make_unique<ChildProcess::State>();
  const pid_t parent = ::getpid();
  pid_t pid = -1;
  int fork_error = 0;

  // The bound counts the user's other tasks too; none where they cannot be counted.
  if (launch.added_process_limit) {
    if (auto tasks = count_user_tasks(::getuid())) plan.process_limit = *tasks + *launch.added_process_limit;
  }

  if (!launch.contain_descendants) {
    ChildStart start{plan, parent};
    {
      OwnChildStart own;
      run_on_spawner_thread([&] { pid = clone_on_kept_stack(start_child, &start, fork_error); });
      if (pid > 0) own.started(pid);
    }
    if (pid < 0) return start_failure(std::string("clone failed: ") + std::strerror(fork_error));
    state->pid = pid;  // from here on, dropping `state` kills and reaps the child
    // The child made its own group before we resumed.
    state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (auto& fd : theirs) fd.reset();
    report->write.reset();
    if (int error = read_start_report(report->read.get()); error != 0) {
      return program_failure(error);
    }
  } else {
    const Result<std::string>& guard_program = job_guard_program();
    if (!guard_program) return std::unexpected(SpawnError{SpawnStep::contain, guard_program.error()});
    // The lifeline is a socket so that writing to it after the guard is gone fails
    // without SIGPIPE.
    int lifeline[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lifeline) != 0) {
      return start_failure(std::string("socketpair failed: ") + std::strerror(errno));
    }
    OwnedFd lifeline_ours(lifeline[0]);
    OwnedFd lifeline_guard(lifeline[1]);
    auto status = make_pipe();
    if (!status) return start_failure(status.error());
    std::string pid_room(15, ' ');  // a pid has at most 10 digits
    std::string orphan_folder = launch.orphan_folder ? launch.orphan_folder->string() : std::string();
    std::string guard_path = *guard_program;
    char* guard_argv[kGuardArguments + 1] = {guard_path.data(), pid_room.data(), orphan_folder.data(), nullptr};
    char* guard_envp[] = {nullptr};
    GuardStart guard{plan, null_device.get(), lifeline_guard.get(), status->write.get(), guard_path.c_str(),
                     guard_argv, pid_room.size() + 1, guard_envp};
    // What the guard leaves passes to us only while we are a subreaper: from before the start
    // until the tree's end.
    if (launch.adopt_orphans) {
      state->adoption = AdoptionWindow::open();
      if (!state->adoption) return std::unexpected(SpawnError{SpawnStep::contain, "cannot make our process a subreaper"});
      state->adopted_since = boot_ticks_now();
    }
    // On our own thread: the guard takes no parent-death signal (the lifeline's end tells it
    // of ours), so it needs no process-lifetime thread, and the hand-over to the spawner
    // thread and back would cost two more wake-ups.
    pid = clone_on_kept_stack(start_guard, &guard, fork_error);
    if (pid < 0) return start_failure(std::string("clone failed: ") + std::strerror(fork_error));
    state->guard_pid = pid;  // from here on, dropping `state` ends the tree and reaps the guard
    state->lifeline = std::move(lifeline_ours);
    lifeline_guard.reset();
    status->write.reset();
    for (auto& fd : theirs) fd.reset();
    report->write.reset();
    if (guard.contain_failed) return std::unexpected(SpawnError{SpawnStep::contain, "cannot make the guard a subreaper"});
    // Every copy of the start report's write end is closed by now: the child's at its exec
    // (or its report written), the guard's at its exec.
    if (const int error = read_start_report(report->read.get()); error != 0) return program_failure(error);
    if (guard.child_pid <= 0) {
      return start_failure(std::string("clone failed: ") + std::strerror(guard.error));
    }
    if (guard.error != 0) {
      return std::unexpected(
          SpawnError{SpawnStep::contain, "cannot start the guard program: " + std::string(std::strerror(guard.error))});
    }
    state->guard_pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    state->pid = guard.child_pid;
    state->guard_status = std::move(status->read);
  }

  if (ours[0]) state->input.emplace(std::move(ours[0]));
  if (ours[1]) state->output.emplace(std::move(ours[1]));
  if (ours[2]) state->error.emplace(std::move(ours[2]));
  return ChildProcess(std::move(state));
}

}  // namespace quarvel
