// Times run_javascript through execute_tool_call (budget, picks, route, session check,
// the sandbox call) against the floor: the same child started with posix_spawn, fed the
// script and read to its end, as the child modes bench does. A trivial script, medians of
// 50 runs with the sides interleaved; then 1,000 calls in a row on each side.
//   bench_tool_executor [EXECUTABLE]    (default: the quarvel built beside it)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "local_agent/tool_executor.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 50;
constexpr int kInARow = 1000;
constexpr const char* kTrivial = "1+1";

std::string floor_round_trip(const std::string& exe, const std::string& script) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "no pipes";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string program = exe, flag = "--quarvel-evaluate-js";
  char* argv[] = {program.data(), flag.data(), nullptr};
  char* no_environment[] = {nullptr};
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, no_environment) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  std::string line;
  if (started && write(in[1], script.data(), script.size()) != static_cast<ssize_t>(script.size())) line = "write failed";
  close(in[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  if (!started) return "could not start";
  waitpid(pid, nullptr, 0);
  return line;
}

std::string executor_round_trip(const std::string& exe, const std::string& script) {
  static std::stop_source source;
  static const quarvel::RunSignal run{.cancel = source.get_token(),
                                      .deadline = Clock::now() + std::chrono::hours(24)};
  static const std::optional<quarvel::Selection> no_picks;
  static const std::set<std::string> no_files;
  quarvel::ToolReviewMemory memory;
  const quarvel::Json arguments{{"code", script}};
  const auto outcome = quarvel::execute_tool_call(quarvel::ToolExecution{
      .name = "run_javascript",
      .arguments = arguments,
      .operation_id = "6f1c1f4e-3b0a-4d52-9a3c-2f0e5b7d8c11",
      .picks = no_picks,
      .run = run,
      .tool_steps = 1,
      .visible_file_ids = no_files,
      .memory = memory,
      .review = [](std::string_view, const quarvel::Json&) -> quarvel::Result<quarvel::ReviewAnswer> {
        return std::unexpected(std::string("no review expected"));
      },
      .recheck_session = [] { return quarvel::check_run_cancelled(run); },
      .sandbox = quarvel::SandboxProgram{exe, {"--quarvel-evaluate-js"}},
  });
  return outcome ? outcome->dump() + "\n" : "error: " + outcome.error();
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = argc > 1 ? argv[1] : QUARVEL_EXE;
  std::vector<double> floor_ms, executor_ms;
  std::string floor_line, executor_line;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    floor_line = floor_round_trip(exe, kTrivial);
    floor_ms.push_back(ms_since(start));
    start = Clock::now();
    executor_line = executor_round_trip(exe, kTrivial);
    executor_ms.push_back(ms_since(start));
  }
  std::printf("trivial script, median of %d:\n", kRuns);
  std::printf("  floor (bare spawn)   %8.3f ms   %s", median(floor_ms), floor_line.c_str());
  std::printf("  executor             %8.3f ms   %s", median(executor_ms), executor_line.c_str());
  std::printf("  difference           %8.3f ms   (target: within 2 ms)\n", median(executor_ms) - median(floor_ms));

  auto start = Clock::now();
  for (int i = 0; i < kInARow; ++i) floor_line = floor_round_trip(exe, kTrivial);
  const double floor_total = ms_since(start);
  start = Clock::now();
  for (int i = 0; i < kInARow; ++i) executor_line = executor_round_trip(exe, kTrivial);
  const double executor_total = ms_since(start);
  std::printf("%d calls in a row:\n", kInARow);
  std::printf("  floor (bare spawn)   %8.1f ms   (%.3f ms each)\n", floor_total, floor_total / kInARow);
  std::printf("  executor             %8.1f ms   (%.3f ms each)   %s", executor_total, executor_total / kInARow,
              executor_line.c_str());
  std::printf("  difference per call  %8.3f ms   (target: within 2 ms)\n", (executor_total - floor_total) / kInARow);
  return 0;
}
