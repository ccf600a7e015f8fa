/*
 * Spawns a program with posix_spawn, its stdin, stdout and stderr on pipes, and drives those pipes
 * with poll: all at once in run_process, or step by step through ChildProcess, whose write,
 * read_line, wait_exit and finish share the same descriptors, output buffer and stored exit code.
 * Every loop runs against a steady-clock deadline. A child still running when the deadline passes
 * is killed with SIGKILL and then reaped with a blocking waitpid. The remaining helpers read /proc
 * to see what a process or thread is doing: blocked reading stdin, asleep, its processor time, or
 * which of our children are alive.
 */
#include "support/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

// Declared so that posix_spawn hands the child this process's own environment.
extern char** environ;

namespace quarvel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Marks the side as finished with -1, so a second call does nothing and poll, which ignores
// negative descriptors, skips it.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Clamped at zero because a negative time-out would make poll wait forever.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Reads what is available from fd into buffer; false at end of output.
bool drain(int fd, std::string& buffer) {
  // A single read per call; anything left in the pipe is picked up after the next poll.
  char chunk[65536];
  const ssize_t got = ::read(fd, chunk, sizeof chunk);
  if (got > 0) {
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  // True only for EINTR or EAGAIN, meaning try again. A read of 0 (the writer closed) or any other
  // error returns false, and the callers then close the descriptor.
  return got < 0 && (errno == EINTR || errno == EAGAIN);
}

// The child's pid, -1 when spawning failed, and the parent's ends of its three pipes.
struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

Spawned spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::optional<std::filesystem::path>& stdout_path) {
  // A child that stops reading must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // All ends are close-on-exec; the dup2 actions below clear that flag on 0, 1 and 2 only, so the
  // child keeps just its standard streams.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (stdout_path) {
    // Opened in the child without O_CREAT, so the file must already exist. The parent's stdout
    // pipe then only reports end of output once the child has started.
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path->c_str(), O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers stay valid because argv_text is not resized after this.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  Spawned child;
  // The pipes are set up and returned even when spawning fails, so callers must check pid.
  if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent drops the child's ends so that reads see end of output once the child exits.
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  // Only stdin is non-blocking, so a full pipe makes write return EAGAIN instead of stalling;
  // output is read only after poll reports it ready.
  fcntl(child.in, F_SETFL, O_NONBLOCK);
  return child;
}

}  // namespace

// Checks every thread's syscall file every 2 ms. A process that is gone gives an empty listing
// through the error code, so the loop simply runs until the limit.
bool wait_until_reading_stdin(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  while (Clock::now() < until) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      // "0 0x0 ...": the read system call on descriptor 0.
      std::ifstream in(task.path() / "syscall");
      std::string call, fd;
      // The file starts with the system call number and its first argument in hex.
      if (in >> call >> fd && call == "0" && fd == "0x0") return true;
    }
    ::usleep(2000);
  }
  return false;
}

std::chrono::milliseconds cpu_time_of(pid_t pid) {
  // "PID (NAME) STATE ..." with utime and stime the 12th and 13th fields after the name.
  std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  std::string line;
  // An unreadable stat, as for a process that is gone, yields zero.
  if (!std::getline(in, line)) return {};
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(line.substr(close + 1));
  std::string skipped;
  for (int i = 0; i < 11; ++i) fields >> skipped;
  long long user = 0, system = 0;
  if (!(fields >> user >> system)) return {};
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Clock ticks to milliseconds: 250 ticks at 100 ticks a second give 2500 ms. If sysconf fails,
  // 100 ticks a second is assumed.
  return std::chrono::milliseconds((user + system) * 1000 / (ticks > 0 ? ticks : 100));
}

// Reads this process's own task directory, so only its threads can be watched. Polls every
// millisecond.
bool wait_until_thread_sleeps(pid_t tid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  const auto stat = std::filesystem::path("/proc/self/task") / std::to_string(tid) / "stat";
  while (Clock::now() < until) {
    // "TID (NAME) STATE ...": the name may hold spaces and parentheses, so read after the last ")".
    std::ifstream in(stat);
    std::string line;
    if (std::getline(in, line)) {
      const auto close = line.rfind(')');
      // A space follows the ")", so the state letter sits two characters on.
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return true;
    }
    ::usleep(1000);
  }
  return false;
}

// No stdout file here: stdout always comes back through the pipe. started_at_ is the base for the
// elapsed time that finish reports.
ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto child = spawn(program, args, std::nullopt);
  pid_ = child.pid, in_ = child.in, out_ = child.out, err_ = child.err;
  started_at_ = Clock::now();
}

// The blocking waitpid after the kill leaves no zombie. It is skipped once finish or wait_exit has
// reaped the child and set pid_ to -1.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

bool ChildProcess::write(std::string_view bytes) {
  // Partial writes and EAGAIN are retried, waiting up to 50 ms for room each time, for at most 5 s
  // in all.
  const auto deadline = Clock::now() + 5s;
  while (!bytes.empty() && in_ >= 0) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // EPIPE, the child having closed its stdin, ends the write; SIGPIPE was ignored at spawn.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    pollfd p{in_, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
  return bytes.empty();
}

void ChildProcess::close_stdin() { close_fd(in_); }

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // One read can bring several lines, so the buffer is checked before polling again.
    if (auto feed = out_buffer_.find('\n'); feed != std::string::npos) {
      std::string line = out_buffer_.substr(0, feed);
      out_buffer_.erase(0, feed + 1);
      return line;
    }
    // After end of output, a trailing piece without a line feed stays in out_buffer_, and finish
    // returns it in out.
    if (out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(remaining(deadline).count()));
    if (ready == 0) return std::nullopt;
    // A poll error such as EINTR just loops and tries again.
    if (ready > 0 && !drain(out_, out_buffer_)) close_fd(out_);
  }
}

// Checks every 2 ms without blocking. Once the child is reaped, pid_ becomes -1 and later calls
// return the stored code at once. A child ended by a signal is stored as -1.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (pid_ > 0) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    ::usleep(2000);
  }
  return exit_code_;
}

ProcessResult ChildProcess::finish(std::chrono::milliseconds timeout) { return finish(timeout, {}); }

ProcessResult ChildProcess::finish(std::chrono::milliseconds timeout, const std::function<bool(pid_t)>& stuck) {
  constexpr std::chrono::milliseconds kAskEvery{20};
  // Closing stdin first lets a child that reads to end of input finish.
  close_stdin();
  ProcessResult result;
  auto deadline = Clock::now() + timeout;
  const auto give_up_if_stuck = [&] {
    // Pulling the deadline to now ends both loops below, so the child is killed and timed_out set.
    if (stuck && pid_ > 0 && stuck(pid_)) deadline = Clock::now();
  };
  while ((out_ >= 0 || err_ >= 0) && Clock::now() < deadline) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    // With a stuck test, poll wakes at least every 20 ms so the test is asked even while the child
    // is silent.
    const auto wait = stuck ? std::min(remaining(deadline), kAskEvery) : remaining(deadline);
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
      give_up_if_stuck();
      continue;
    }
    if (out_ >= 0 && fds[0].revents != 0 && !drain(out_, out_buffer_)) close_fd(out_);
    if (err_ >= 0 && fds[1].revents != 0 && !drain(err_, err_buffer_)) close_fd(err_);
  }
  int status = 0;
  while (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0) {
    give_up_if_stuck();
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  // Only a child reaped in this call takes its code from status; a code stored earlier by
  // wait_exit wins below.
  if (pid_ > 0) result.exit_code = (WIFEXITED(status) && !result.timed_out) ? WEXITSTATUS(status) : -1;
  if (exit_code_) result.exit_code = *exit_code_;
  pid_ = -1;
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at_);
  result.out = std::move(out_buffer_);
  result.err = std::move(err_buffer_);
  return result;
}

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          std::string_view input, const ProcessOptions& options) {
  auto child = spawn(program, args, options.stdout_path);
  // A failed spawn returns the default result: exit code -1, not timed out.
  if (child.pid <= 0) {
    close_fd(child.in), close_fd(child.out), close_fd(child.err);
    return {};
  }
  auto started_at = Clock::now();
  const auto deadline = started_at + options.timeout;
  ProcessResult result;
  // Writes nothing until the child is seen reading, within the same overall deadline.
  if (options.time_from_input) (void)wait_until_reading_stdin(child.pid, remaining(deadline));
  const auto input_done = [&] {
    // Closing stdin gives the child end of input; with time_from_input the clock restarts here.
    close_fd(child.in);
    if (options.time_from_input) started_at = Clock::now();
  };
  if (input.empty()) input_done();
  // Feed stdin while collecting output, so neither side blocks on a full pipe.
  while ((child.in >= 0 || child.out >= 0 || child.err >= 0) && Clock::now() < deadline) {
    pollfd fds[3] = {{child.in, POLLOUT, 0}, {child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    // A time-out or poll error loops back to the deadline check.
    if (::poll(fds, 3, static_cast<int>(remaining(deadline).count())) <= 0) continue;
    if (child.in >= 0 && fds[0].revents != 0) {
      // May write only part of the input; the rest waits for the next POLLOUT.
      const ssize_t n = ::write(child.in, input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      // On a hard error such as EPIPE the rest of the input is dropped and stdin closed.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) input_done();
    }
    if (child.out >= 0 && fds[1].revents != 0 && !drain(child.out, result.out)) close_fd(child.out);
    if (child.err >= 0 && fds[2].revents != 0 && !drain(child.err, result.err)) close_fd(child.err);
  }
  close_fd(child.in);
  close_fd(child.out);
  close_fd(child.err);
  int status = 0;
  // Reaping is bounded by the same deadline; a child still running then is killed.
  while (::waitpid(child.pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  result.exit_code = (WIFEXITED(status) && !result.timed_out) ? WEXITSTATUS(status) : -1;
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at);
  return result;
}

// Scans the numeric /proc entries. An entry that vanishes during the scan fails to read and is
// skipped.
std::vector<pid_t> live_children_with(std::string_view marker) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    // After the name come the state letter and the parent's pid.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent != getpid() || state == 'Z') continue;
    std::ifstream cmdline_file(entry.path() / "cmdline");
    // The arguments are separated by NUL bytes, so a marker without NUL is matched within one
    // argument.
    const std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
    if (cmdline.find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace quarvel::test
