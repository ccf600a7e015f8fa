/*
 * Starts a program as a child with posix_spawn, giving it the parent's environment with the
 * overrides merged on top, stdin from /dev/null and both stdout and stderr appended to one log
 * file. wait_exit polls the child without blocking until it is reaped or the deadline passes, and
 * keeps the exit code. Once the child is reaped, pid_ becomes -1, so later calls to send_signal
 * and the destructor do nothing. A child still unreaped when the object is destroyed is killed and
 * reaped.
 */
#include "app/app_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace quarvel::test {

AppProcess::AppProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const Environment& extra, std::filesystem::path log_file)
    : log_file_(std::move(log_file)) {
  // Starts from the parent's own environment, so the child inherits everything the test process
  // has.
  Environment merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    const auto equals = text.find('=');
    // Entries with no '=' are skipped; a repeated name keeps its last value.
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : extra) {
    // An empty value deletes the variable instead of setting it to "", so an override can also
    // unset something inherited.
    if (value.empty()) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers point into env_text, which must not change size after this point and stays alive
  // until the spawn is done.
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The log is opened in append mode, so a log file reused by another process or run keeps its
  // earlier contents.
  posix_spawn_file_actions_addopen(&actions, 1, log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // This must follow the open of descriptor 1, so that stderr becomes a copy of the log and not of
  // the parent's stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The program path is used as given, with no PATH search. On failure pid_ stays -1 and started()
  // reports false.
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

AppProcess::~AppProcess() {
  // Zero or negative means the spawn failed or wait_exit already reaped the child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void AppProcess::send_signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A child killed by a signal is reported as 128 plus the signal number; SIGTERM (15), for
      // example, gives 143.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // The deadline is checked only after a poll, so a zero timeout still checks once for an exit
    // that already happened.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After the child is reaped, every later call returns the stored code at once.
  return exit_code_;
}

std::string AppProcess::log() const {
  std::ifstream in(log_file_, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quarvel::test
