#pragma once
// Running a program as a benchmark's child: a plain round trip (input in, output out, exit
// waited for), and the same under ptrace to read the child's peak memory at its exit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quarvel::bench {

struct Pipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  bool open() { return pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0; }
};

// Writes the input, closes the child's stdin and reads its output to the end.
inline std::string converse(Pipes& pipes, const std::string& input) {
  close(pipes.in[0]);
  close(pipes.out[1]);
  std::string output;
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(pipes.in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(pipes.in[1]);
  char buffer[65536];
  for (ssize_t n; (n = read(pipes.out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  close(pipes.out[0]);
  return output;
}

inline std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// Starts the program, writes the input, closes stdin, reads to the end of output and waits
// for the exit. The output.
inline std::string round_trip(std::vector<std::string> args, const std::string& input) {
  Pipes pipes;
  if (!pipes.open()) return "no pipes\n";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes.in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.out[1], 1);
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv_of(args).data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  std::string output = converse(pipes, started ? input : "");
  if (!started) return "could not start " + args[0] + "\n";
  waitpid(pid, nullptr, 0);
  return output;
}

struct ChildPeak {
  double resident_mib = 0;  // VmHWM
  double virtual_mib = 0;   // VmPeak: what an address-space limit counts
  std::string output;
};

// The child's peaks, read from /proc when it stops at its exit (traced), before the kernel frees
// its memory. wait4's figure would not do: a forked child's count starts with the memory of the
// process that started it. `address_space_limit` (bytes, 0: none) is set before the exec.
inline ChildPeak traced_peak(std::vector<std::string> args, const std::string& input,
                             std::uint64_t address_space_limit = 0) {
  ChildPeak peak;
  Pipes pipes;
  if (!pipes.open()) return peak;
  auto argv = argv_of(args);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipes.in[0], 0);
    dup2(pipes.out[1], 1);
    if (address_space_limit != 0) {
      const rlimit limit{address_space_limit, address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);  // stopped at the exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  std::thread talk([&] { peak.output = converse(pipes, input); });
  while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      std::ifstream proc("/proc/" + std::to_string(pid) + "/status");
      for (std::string field; proc >> field;) {
        if (field == "VmHWM:" || field == "VmPeak:") {
          double kib = 0;
          proc >> kib;
          (field == "VmHWM:" ? peak.resident_mib : peak.virtual_mib) = kib / 1024;
        }
      }
    }
    const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
  talk.join();
  return peak;
}

}  // namespace quarvel::bench
