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
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "common/child_launch.hpp"
#include "common/child_process.hpp"
#include "common/child_process_state.hpp"
#include "common/spawner_thread.hpp"

extern char** environ;

namespace quarvel {
namespace {

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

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

int start_child(void* start) {
  const auto* given = static_cast<const ChildStart*>(start);
  become_child(given->plan, given->parent);
}

// What the clone that becomes the guard program needs; see child_launch.hpp for its
// descriptors and arguments.
struct GuardStart {
  int null_device;
  int stdio[3];
  int report;
  int lifeline;
  int status;
  const char* program;
  char* const* argv;
  char* const* envp;
  int* exec_error;  // in our memory, which the clone shares: why the program did not start
};

// Runs in the clone: async-signal-safe calls only.
int start_guard(void* start) {
  const auto* given = static_cast<const GuardStart*>(start);
  ::setpgid(0, 0);  // keyboard signals for our process group do not reach the guard
  // Sources first lifted above every target, so one dup2 cannot overwrite another's source.
  int sources[7] = {given->null_device, given->stdio[0], given->stdio[1], given->stdio[2],
                    given->report,      given->lifeline, given->status};
  for (int& fd : sources) {
    if (fd <= kGuardStatusFd) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, kGuardStatusFd + 1);
    if (fd < 0) {
      *given->exec_error = errno;
      ::_exit(127);
    }
  }
  const int targets[7] = {-1, kGuardStdioFd, kGuardStdioFd + 1, kGuardStdioFd + 2,
                          kGuardReportFd, kGuardLifelineFd, kGuardStatusFd};
  for (int i = 0; i < 7; ++i) {
    const bool placed = i == 0 ? ::dup2(sources[0], 0) >= 0 && ::dup2(sources[0], 1) >= 0 && ::dup2(sources[0], 2) >= 0
                               : ::dup2(sources[i], targets[i]) >= 0;
    if (!placed) {
      *given->exec_error = errno;
      ::_exit(127);
    }
  }
  // Nothing else of ours reaches the guard: above its own descriptors, all close at exec.
  ::syscall(SYS_close_range, static_cast<unsigned>(kGuardStatusFd + 1), ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(given->program, given->argv, given->envp);
  *given->exec_error = errno;
  ::_exit(127);
}

// The clone shares our memory and we are suspended until it runs its program or gives up
// (vfork, on a stack of its own): nothing of our address space is copied, which costs
// milliseconds for a large process, and its start report is ready when we resume. Every
// signal is blocked meanwhile so that none of our handlers runs in the clone.
pid_t clone_and_run(int (*entry)(void*), void* argument, int& error) {
  constexpr std::size_t kStackBytes = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    error = errno;
    return -1;
  }
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(entry, static_cast<char*>(stack) + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, argument);
  if (pid < 0) error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStackBytes);
  return pid;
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

bool read_exactly(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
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
                launch.working_folder ? working_folder.c_str() : nullptr};
  for (int stream = 0; stream < 3; ++stream) {
    if (modes[stream] != ChildStdio::pipe) continue;
    auto pipe = make_pipe();
    if (!pipe) return start_failure(pipe.error());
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

  if (!launch.contain_descendants) {
    ChildStart start{plan, parent};
    run_on_spawner_thread([&] { pid = clone_and_run(start_child, &start, fork_error); });
    if (pid < 0) return start_failure(std::string("clone failed: ") + std::strerror(fork_error));
    state->pid = pid;  // from here on, dropping `state` kills and reaps the child
    // The child made its own group before we resumed.
    state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (auto& fd : theirs) fd.reset();
    report->write.reset();
    if (int error = read_start_report(report->read.get()); error != 0) {
      return start_failure("cannot start " + program.string() + ": " + std::strerror(error));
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
    std::vector<std::string> guard_texts{*guard_program,
                                         launch.orphan_folder ? launch.orphan_folder->string() : std::string(),
                                         working_folder};
    std::vector<char*> guard_argv;
    for (auto& text : guard_texts) guard_argv.push_back(text.data());
    guard_argv.insert(guard_argv.end(), argv.begin(), argv.end());  // the child's, with its null
    int guard_error = 0;
    GuardStart guard{null_device.get(),
                     {plan.stdio[0], plan.stdio[1], plan.stdio[2]},
                     plan.report,
                     lifeline_guard.get(),
                     status->write.get(),
                     guard_texts[0].c_str(),
                     guard_argv.data(),
                     envp,
                     &guard_error};
    run_on_spawner_thread([&] { pid = clone_and_run(start_guard, &guard, fork_error); });
    if (pid < 0) return start_failure(std::string("clone failed: ") + std::strerror(fork_error));
    state->guard_pid = pid;  // from here on, dropping `state` ends the tree and reaps the guard
    state->lifeline = std::move(lifeline_ours);
    lifeline_guard.reset();
    status->write.reset();
    for (auto& fd : theirs) fd.reset();
    report->write.reset();
    if (guard_error != 0) {
      return std::unexpected(
          SpawnError{SpawnStep::contain, "cannot start the guard program: " + std::string(std::strerror(guard_error))});
    }
    const int error = read_start_report(report->read.get());
    if (error == kGuardContainFailed) {
      return std::unexpected(SpawnError{SpawnStep::contain, "cannot make the guard a subreaper"});
    }
    if (error != 0) return start_failure("cannot start " + program.string() + ": " + std::strerror(error));
    std::int32_t child_pid = 0;
    if (!read_exactly(status->read.get(), &child_pid, sizeof child_pid) || child_pid <= 0) {
      return start_failure("the guard of " + program.string() + " ended early");
    }
    state->pid = child_pid;
    state->guard_status = std::move(status->read);
  }

  if (ours[0]) state->input.emplace(std::move(ours[0]));
  if (ours[1]) state->output.emplace(std::move(ours[1]));
  if (ours[2]) state->error.emplace(std::move(ours[2]));
  return ChildProcess(std::move(state));
}

}  // namespace quarvel
