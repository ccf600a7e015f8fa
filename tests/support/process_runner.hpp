#pragma once
// Runs a program as a child process for black-box tests: stdin bytes in, stdout,
// stderr and the exit code out. Every wait is bounded; a child that outlives its
// time-out is killed, so no test can hang.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::test {

using namespace std::chrono_literals;

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_code = -1;      // -1 when the child did not exit normally
  bool timed_out = false;  // killed at the time-out
  std::chrono::milliseconds elapsed{0};  // from the start, or from the end of the input
};

struct ProcessOptions {
  // Bounds a hang only: a loaded machine can take seconds to start a process.
  std::chrono::milliseconds timeout = 20s;
  // Where the child's stdout goes instead of a pipe (such as "/dev/full").
  std::optional<std::filesystem::path> stdout_path;
  // Time the run from the end of its input, written once the child is seen blocked
  // reading stdin: its own start-up, slow on a loaded machine, is not counted.
  bool time_from_input = false;
};

// Waits until one of the process's threads is blocked reading its stdin (it has
// loaded and started, and waits for its input). False when that was not seen in time.
bool wait_until_reading_stdin(pid_t pid, std::chrono::milliseconds limit = 10s);

// The processor time (user and system, all threads) the process has used so far; zero once
// it is gone.
std::chrono::milliseconds cpu_time_of(pid_t pid);

// Waits until thread `tid` of this process is asleep in the kernel (state "S"): a call it
// makes has begun and blocks. False when that was not seen in time.
bool wait_until_thread_sleeps(pid_t tid, std::chrono::milliseconds limit = 10s);

// Our own live (not zombie) children whose command line holds `marker`.
std::vector<pid_t> live_children_with(std::string_view marker);

// Starts the program, writes `input` to its stdin, closes it and collects everything.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          std::string_view input, const ProcessOptions& options = {});

// A child to converse with line by line.
class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's process id until it has been reaped.
  pid_t pid() const { return pid_; }
  // Writes all bytes to the child's stdin; false when the child stopped reading.
  bool write(std::string_view bytes);
  void close_stdin();
  // The next stdout line without its line feed, or nothing when the output ends or
  // the time-out passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 5s);
  // Waits for the child to exit without closing its stdin; its exit code, or nothing
  // when it still runs at the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 5s);
  // Closes stdin, reads the rest of stdout and stderr and waits for the exit; kills
  // the child when the time-out passes first.
  ProcessResult finish(std::chrono::milliseconds timeout = 5s);
  // As above, and the child is also killed (timed_out) as soon as `stuck` holds for it,
  // asked every few milliseconds while it runs.
  ProcessResult finish(std::chrono::milliseconds timeout, const std::function<bool(pid_t)>& stuck);

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;  // once reaped
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  std::chrono::steady_clock::time_point started_at_;
};

}  // namespace quarvel::test
