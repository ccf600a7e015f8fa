// Starting a child: everything the child needs is prepared before fork(), because
// between fork() and exec() only async-signal-safe calls are allowed.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/child_process.hpp"
#include "common/spawner_thread.hpp"
#include "common/child_process_state.hpp"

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

// The three descriptors that become the child's 0, 1 and 2, and the descriptor
// through which it reports a failure before exec.
struct ChildFds {
  int stdio[3];
  int report;
};

[[noreturn]] void report_and_exit(int report, int error) {
  [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void become_child(ChildFds fds, pid_t parent, const char* program, char* const* argv, char* const* envp,
                               const char* working_folder) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the line above

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);

  // Lift every source above 2 first, so one dup2 cannot overwrite another's source.
  for (int& fd : fds.stdio) {
    if (fd < 3) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) report_and_exit(fds.report, errno);
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(fds.stdio[target], target) < 0) report_and_exit(fds.report, errno);
  }
  // Descriptors some library opened without O_CLOEXEC must not reach the child either.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);

  if (working_folder != nullptr && ::chdir(working_folder) != 0) report_and_exit(fds.report, errno);
  ::execve(program, argv, envp);
  report_and_exit(fds.report, errno);
}

}  // namespace

Result<ChildProcess> spawn(const ChildSpec& launch) {
  if (auto checked = check_launch(launch); !checked) return std::unexpected(checked.error());

  std::error_code ec;
  const std::filesystem::path program = std::filesystem::absolute(launch.program, ec);
  if (ec) return fail("invalid program path: " + ec.message());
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
  if (!null_device) return fail(std::string("cannot open /dev/null: ") + std::strerror(errno));

  // Our ends of the pipes, and the child's ends, indexed by stream number.
  OwnedFd ours[3];
  OwnedFd theirs[3];
  const ChildStdio modes[3] = {launch.stdin_mode, launch.stdout_mode, launch.stderr_mode};
  ChildFds fds{{null_device.get(), null_device.get(), null_device.get()}, -1};
  for (int stream = 0; stream < 3; ++stream) {
    if (modes[stream] != ChildStdio::pipe) continue;
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    if (stream == 0) {
      ours[stream] = std::move(pipe->write);
      theirs[stream] = std::move(pipe->read);
    } else {
      ours[stream] = std::move(pipe->read);
      theirs[stream] = std::move(pipe->write);
    }
    fds.stdio[stream] = theirs[stream].get();
  }
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  fds.report = report->write.get();

  const pid_t parent = ::getpid();
  pid_t pid = -1;
  int fork_error = 0;
  run_on_spawner_thread([&] {
    pid = ::fork();
    if (pid == 0) {
      become_child(fds, parent, program.c_str(), argv.data(), envp,
                   launch.working_folder ? working_folder.c_str() : nullptr);
    }
    if (pid < 0) fork_error = errno;
  });
  if (pid < 0) return fail(std::string("fork failed: ") + std::strerror(fork_error));

  auto state = std::make_unique<ChildProcess::State>();
  state->pid = pid;  // from here on, dropping `state` kills and reaps the child
  ::setpgid(pid, pid);  // also here, so the group exists before we could signal it
  state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (auto& fd : theirs) fd.reset();
  report->write.reset();

  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report->read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    return fail("cannot start " + program.string() + ": " + std::strerror(child_error));
  }

  if (ours[0]) state->input.emplace(std::move(ours[0]));
  if (ours[1]) state->output.emplace(std::move(ours[1]));
  if (ours[2]) state->error.emplace(std::move(ours[2]));
  return ChildProcess(std::move(state));
}

}  // namespace quarvel
