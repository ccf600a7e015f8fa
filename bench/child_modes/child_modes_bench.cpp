// Times the JavaScript sandbox child: spawn to result line for a trivial and a
// recursive script, beside the floor (a program that links only QuickJS and does the
// same round trip) with the ratio and each side's peak memory; then the recursive script
// in-process with and without the engine limits. Medians of 20 runs, the sides interleaved.
//   bench_child_modes [EXECUTABLE]    (default: the quarvel built beside it)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "local_agent/javascript/quickjs_api.hpp"
#include "local_agent/javascript/sandbox_evaluation.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 20;
constexpr const char* kTrivial = "1+1";
constexpr const char* kFib = "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); } fib(27)";

struct Pipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  bool open() { return pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0; }
};

// Writes the script, closes stdin and reads the child's output to its end.
std::string converse(Pipes& pipes, const std::string& script) {
  close(pipes.in[0]);
  close(pipes.out[1]);
  std::string line;
  if (write(pipes.in[1], script.data(), script.size()) != static_cast<ssize_t>(script.size())) line = "write failed";
  close(pipes.in[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(pipes.out[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
  close(pipes.out[0]);
  return line;
}

std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// Starts the program, writes the script, closes stdin, reads to the end of output and
// waits for the exit. The output.
std::string round_trip(std::vector<std::string> args, const std::string& script) {
  Pipes pipes;
  if (!pipes.open()) return "no pipes\n";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes.in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.out[1], 1);
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv_of(args).data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  std::string line = converse(pipes, started ? script : "");
  if (!started) return "could not start " + args[0] + "\n";
  waitpid(pid, nullptr, 0);
  return line;
}

// The child's peak resident memory in MiB, read from its VmHWM when it stops at its exit
// (traced), before the kernel frees its memory. wait4's figure would not do: a spawned
// child's count starts with the memory of the process that started it.
double peak_mib(std::vector<std::string> args, const std::string& script) {
  Pipes pipes;
  if (!pipes.open()) return 0;
  auto argv = argv_of(args);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipes.in[0], 0);
    dup2(pipes.out[1], 1);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);  // stopped at the exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  std::thread talk([&] { converse(pipes, script); });
  double mib = 0;
  while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      std::ifstream proc("/proc/" + std::to_string(pid) + "/status");
      for (std::string field; proc >> field;) {
        if (field == "VmHWM:") {
          proc >> mib;
          mib /= 1024;
        }
      }
    }
    const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
  talk.join();
  return mib;
}

// The same script with a plain runtime: no memory or stack limit, no interrupt handler.
std::string evaluate_without_limits(const std::string& script) {
  JSRuntime* runtime = JS_NewRuntime();
  JS_SetMaxStackSize(runtime, 0);
  JSContext* context = JS_NewContext(runtime);
  JSValue value = JS_Eval(context, script.c_str(), script.size(), "eval_script", JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  const char* text = JS_ToCString(context, value);
  std::string out = text ? text : "exception";
  JS_FreeCString(context, text);
  JS_FreeValue(context, value);
  JS_FreeContext(context);
  JS_FreeRuntime(runtime);
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

double median_ms(const std::function<std::string()>& run, std::string& last) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    last = run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(times);
}

// The child and the floor in turns, so a busy machine slows both alike.
void compare_with_floor(const char* label, const std::string& exe, const std::string& script) {
  const std::vector<std::string> child_command{exe, "--quarvel-evaluate-js"}, floor_command{FLOOR_EXE};
  std::vector<double> child_ms, floor_ms;
  std::string child_line, floor_line;
  for (int i = 0; i < kRuns; ++i) {
    for (auto [command, times, line] : {std::tuple(&child_command, &child_ms, &child_line),
                                        std::tuple(&floor_command, &floor_ms, &floor_line)}) {
      const auto start = Clock::now();
      *line = round_trip(*command, script);
      times->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::vector<double> child_mib, floor_mib;
  for (int i = 0; i < 4; ++i) {
    child_mib.push_back(peak_mib(child_command, script));
    floor_mib.push_back(peak_mib(floor_command, script));
  }
  std::printf("%-8s child %8.2f ms %6.1f MiB | floor %8.2f ms %6.1f MiB | child/floor %5.2fx time %5.2fx memory  %s",
              label, median(child_ms), median(child_mib), median(floor_ms), median(floor_mib),
              median(child_ms) / median(floor_ms), median(child_mib) / median(floor_mib), child_line.c_str());
  if (floor_line != child_line) std::printf("         the floor answered %s", floor_line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = argc > 1 ? argv[1] : QUARVEL_EXE;
  std::printf("round trips of %s %s against %s\n", exe.c_str(), "--quarvel-evaluate-js", FLOOR_EXE);
  compare_with_floor("1+1", exe, kTrivial);
  compare_with_floor("fib(27)", exe, kFib);
  std::string last;
  const double fib_limited = median_ms([] { return quarvel::write_json(quarvel::evaluate_sandbox_input(kFib)); }, last);
  std::printf("in-process fib(27), sandbox limits: %8.2f ms  %s\n", fib_limited, last.c_str());
  const double fib_plain = median_ms([] { return evaluate_without_limits(kFib); }, last);
  std::printf("in-process fib(27), no limits:      %8.2f ms  %s\n", fib_plain, last.c_str());
  std::printf("cost of the limits on fib(27), in-process: %+.1f %%\n", 100.0 * (fib_limited - fib_plain) / fib_plain);
  return 0;
}
