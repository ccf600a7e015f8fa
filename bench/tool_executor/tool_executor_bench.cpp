// Times run_javascript through execute_tool_call (budget, picks, route, session check,
// the sandbox call) against the floor: the same child started with posix_spawn, fed the
// script and read to its end, as the child modes bench does. A trivial script, medians of
// 50 runs with the sides interleaved; then 1,000 calls in a row on each side.
//   bench_tool_executor [EXECUTABLE [RUNS [IN_A_ROW]]]
//   (defaults: the quarvel built beside it, 50, 1,000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/process/child_process.hpp"
#include "local_agent/tools/tool_executor.hpp"
#include "support/timing.hpp"

extern char** environ;

namespace {

using quarvel::bench::median;
using quarvel::bench::ms_since;
using Clock = std::chrono::steady_clock;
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

// The same exchange through common/process/child_process alone: what the executor adds on top of it
// is its own checks and the sandbox call's parsing.
std::string child_process_round_trip(const std::string& exe, const std::string& script) {
  quarvel::ChildSpec spec;
  spec.program = exe;
  spec.arguments = {"--quarvel-evaluate-js"};
  auto child = quarvel::spawn(spec);
  if (!child) return "could not start";
  const auto limit = Clock::now() + std::chrono::seconds(4);
  if (!child->write_all(script, limit)) return "write failed";
  child->close_stdin();
  auto output = child->read_to_end(24'576, limit);
  if (!output) return "read failed";
  if (!child->wait(limit)) return "wait failed";
  return *output;
}

std::string executor_round_trip(const std::string& exe, const std::string& script) {
  static std::stop_source source;
  static const quarvel::RunSignal run{.cancel = source.get_token(),
                                      .deadline = Clock::now() + std::chrono::hours(24)};
  static const std::optional<quarvel::Selection> no_picks;
  static const std::set<std::string, std::less<>> no_files;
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

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = argc > 1 ? argv[1] : QUARVEL_EXE;
  const int runs = std::max(2, argc > 2 ? std::atoi(argv[2]) : 50);
  const int in_a_row = std::max(1, argc > 3 ? std::atoi(argv[3]) : 1000);
  struct Side {
    const char* name;
    std::string (*round_trip)(const std::string&, const std::string&);
    std::vector<double> ms;
    std::string line;
    double total_ms = 0;
  };
  Side sides[] = {{"floor (bare spawn)", floor_round_trip, {}, {}},
                  {"child_process", child_process_round_trip, {}, {}},
                  {"executor", executor_round_trip, {}, {}}};
  for (int i = 0; i < runs; ++i) {
    for (Side& side : sides) {
      const auto start = Clock::now();
      side.line = side.round_trip(exe, kTrivial);
      side.ms.push_back(ms_since(start));
    }
  }
  const double floor_median = median(sides[0].ms);
  std::printf("trivial script, median of %d, sides interleaved:\n", runs);
  for (Side& side : sides) {
    const double m = median(side.ms);
    std::printf("  %-20s %8.3f ms   %+7.3f ms   %s", side.name, m, m - floor_median, side.line.c_str());
  }
  std::printf("  (target: executor within 2 ms of the floor)\n");

  // In a row, but the sides take turns in blocks of 50, so that a change of load on the
  // machine falls on all of them alike.
  constexpr int kBlock = 50;
  for (int done = 0; done < in_a_row; done += kBlock) {
    for (Side& side : sides) {
      const auto start = Clock::now();
      for (int i = done; i < std::min(in_a_row, done + kBlock); ++i) side.line = side.round_trip(exe, kTrivial);
      side.total_ms += ms_since(start);
    }
  }
  std::printf("%d calls in a row:\n", in_a_row);
  for (Side& side : sides) {
    std::printf("  %-20s %9.1f ms   %.3f ms each   %+7.3f ms   %s", side.name, side.total_ms, side.total_ms / in_a_row,
                (side.total_ms - sides[0].total_ms) / in_a_row, side.line.c_str());
  }
  return 0;
}
