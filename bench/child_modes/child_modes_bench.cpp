// Times the JavaScript sandbox child: spawn to result line for a trivial and a
// recursive script, and the recursive script in-process with and without the
// engine limits. Prints medians of 20 runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "local_agent/javascript/quickjs_api.hpp"
#include "local_agent/javascript/sandbox_evaluation.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 20;
constexpr const char* kTrivial = "1+1";
constexpr const char* kFib = "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); } fib(27)";

// Starts the child, writes the script, closes stdin, reads to the end of output and
// waits for the exit. The output line.
std::string round_trip(const std::string& script) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string exe = QUARVEL_EXE, mode = "--quarvel-evaluate-js";
  char* argv[] = {exe.data(), mode.data(), nullptr};
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  std::string line;
  if (started) {
    if (write(in[1], script.data(), script.size()) != static_cast<ssize_t>(script.size())) line = "write failed";
    close(in[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
    waitpid(pid, nullptr, 0);
  } else {
    close(in[1]);
  }
  close(out[0]);
  return line;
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

double median_ms(const std::function<std::string()>& run, std::string& last) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    last = run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return (times[kRuns / 2 - 1] + times[kRuns / 2]) / 2;
}

}  // namespace

int main() {
  std::string last;
  const double trivial_child = median_ms([] { return round_trip(kTrivial); }, last);
  std::printf("child round trip, 1+1:              %8.2f ms  %s", trivial_child, last.c_str());
  const double fib_child = median_ms([] { return round_trip(kFib); }, last);
  std::printf("child round trip, fib(27):          %8.2f ms  %s", fib_child, last.c_str());
  const double fib_limited = median_ms([] { return quarvel::write_json(quarvel::evaluate_sandbox_input(kFib)); }, last);
  std::printf("in-process fib(27), sandbox limits: %8.2f ms  %s\n", fib_limited, last.c_str());
  const double fib_plain = median_ms([] { return evaluate_without_limits(kFib); }, last);
  std::printf("in-process fib(27), no limits:      %8.2f ms  %s\n", fib_plain, last.c_str());
  std::printf("cost of the limits on fib(27), in-process: %+.1f %%\n", 100.0 * (fib_limited - fib_plain) / fib_plain);
  return 0;
}
