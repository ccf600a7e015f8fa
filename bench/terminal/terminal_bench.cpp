// Terminal commands against their floors, each pair measured side by side in one run:
//  1. `true` through execute_tool_call (the workspace holds the permission, so no card):
//     the checks, the grant and folder lookups, the outputs folder, the guard, the session
//     of its own and both pipes; beside `bash --noprofile --norc -c true` started with
//     posix_spawn and waited for. Medians of interleaved runs; target: within 5 ms.
//  2. 1 GiB printed by the command and drained (8,192 bytes kept), beside the same bytes piped
//     into `cat > /dev/null` in one bash; rates in MiB/s, target: at least half of cat's; and
//     our heap's peak while draining (target: flat, under 1 MiB).
//   bench_terminal [RUNS [MIB]]   (defaults: 50, 1024)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/ids.hpp"
#include "common/process/user_tasks.hpp"
#include "local_agent/terminal/bash_run.hpp"
#include "local_agent/tools/tool_executor.hpp"
#include "local_agent_store/chat_changes.hpp"
#include "local_agent_store/terminal_grants.hpp"
#include "store/account_database.hpp"
#include "support/heap_peak.hpp"
#include "support/must.hpp"
#include "support/timing.hpp"

extern char** environ;

namespace {

using quarvel::Json;
using quarvel::bench::median;
using quarvel::bench::ms_since;
using Clock = std::chrono::steady_clock;
constexpr const char* kWorkspace = "bench-workspace";
constexpr double kStartTargetMs = 5;
constexpr double kHeapTargetMiB = 1;

// bash -c SCRIPT with posix_spawn, waited for; false when it did not exit 0.
bool bare_bash(const std::string& script) {
  std::string program = "/bin/bash", no_profile = "--noprofile", no_rc = "--norc", c = "-c", text = script;
  char* argv[] = {program.data(), no_profile.data(), no_rc.data(), c.data(), text.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using quarvel::bench::must;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  const long mib = argc > 2 ? std::atol(argv[2]) : 1024;

  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("bench-terminal-" + quarvel::new_uuid_text());
  std::filesystem::create_directories(folder);
  quarvel::ManualClock clock;
  auto connection = std::make_shared<quarvel::AccountConnection>(
      must(quarvel::open_account_database(folder / "workspace.sqlite", clock)));
  auto store = std::make_shared<quarvel::AccountStore>("bench-user", connection, folder, quarvel::new_uuid_text());
  const std::string chat = must(quarvel::create_chat(*connection, clock, kWorkspace, {}))["id"].get<std::string>();
  if (!quarvel::set_terminal_grant(*connection, kWorkspace, true)) return 1;

  std::stop_source source;
  const quarvel::RunSignal run{.cancel = source.get_token(), .deadline = Clock::now() + std::chrono::hours(24)};
  const std::optional<quarvel::Selection> no_picks;
  const std::set<std::string, std::less<>> no_files;
  const Json arguments{{"command", "true"}};
  auto through_executor = [&]() {
    quarvel::ToolReviewMemory memory;
    const quarvel::ToolExecution call{.name = "exec_command",
                                      .arguments = arguments,
                                      .operation_id = "bench",
                                      .picks = no_picks,
                                      .run = run,
                                      .tool_steps = 1,
                                      .visible_file_ids = no_files,
                                      .memory = memory,
                                      .review = {},
                                      .recheck_session = {},
                                      .sandbox = {},
                                      .store = store,
                                      .workspace_id = kWorkspace,
                                      .chat_id = chat};
    auto result = quarvel::execute_tool_call(call);
    return result && (*result)["exitCode"] == 0;
  };

  // 1. Starting a trivial command; the run alone shows what the call's lookups add.
  quarvel::BashRun trivial;
  trivial.script = "true";
  trivial.folder = folder;
  trivial.environment = {{"PATH", "/usr/bin:/bin"}};
  auto run_alone = [&] {
    auto ran = quarvel::run_bash_script(trivial);
    return ran && ran->exit_code == 0;
  };
  std::vector<double> executor_ms, floor_ms, alone_ms, count_ms;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    (void)quarvel::count_user_tasks(::getuid());
    count_ms.push_back(ms_since(start));
  }
  std::printf("counting the user's tasks: median %.2f ms\n", median(count_ms));
  bool ok = through_executor() && bare_bash("true");  // warm both paths
  for (int i = 0; i < runs && ok; ++i) {
    auto start = Clock::now();
    ok = through_executor();
    executor_ms.push_back(ms_since(start));
    start = Clock::now();
    ok = ok && bare_bash("true");
    floor_ms.push_back(ms_since(start));
    start = Clock::now();
    ok = ok && run_alone();
    alone_ms.push_back(ms_since(start));
  }
  if (!ok) {
    std::printf("a command failed\n");
    return 1;
  }
  const double added = median(executor_ms) - median(floor_ms);
  std::printf("true: executor median %.2f ms (the run alone %.2f ms), bare bash median %.2f ms (floor); added %.2f ms "
              "(target within %.0f ms)%s\n",
              median(executor_ms), median(alone_ms), median(floor_ms), added, kStartTargetMs,
              added <= kStartTargetMs ? "" : "  MISSED");

  // 2. Draining a flood.
  const std::string flood = "head -c " + std::to_string(mib * 1024 * 1024) + " /dev/zero";
  quarvel::BashRun drain;
  drain.script = flood;
  drain.folder = folder;
  drain.environment = {{"PATH", "/usr/bin:/bin"}};
  drain.limit = std::chrono::minutes(2);
  const std::size_t live = quarvel::bench::start_heap_peak();
  auto start = Clock::now();
  auto drained = quarvel::run_bash_script(drain);
  const double drain_s = ms_since(start) / 1000;
  const double peak = quarvel::bench::heap_peak_mib_since(live);
  start = Clock::now();
  const bool cat_ok = bare_bash(flood + " | cat > /dev/null");
  const double cat_s = ms_since(start) / 1000;
  if (!drained || drained->exit_code != 0 || !drained->truncated || !cat_ok) {
    std::printf("the flood failed\n");
    return 1;
  }
  const double ours = static_cast<double>(mib) / drain_s, floor = static_cast<double>(mib) / cat_s;
  std::printf("%ld MiB: drained at %.0f MiB/s, cat at %.0f MiB/s (floor); %.0f%% of cat's rate (target at least 50%%)%s\n",
              mib, ours, floor, 100 * ours / floor, ours >= floor / 2 ? "" : "  MISSED");
  std::printf("peak heap while draining %.3f MiB (target under %.0f MiB)%s\n", peak, kHeapTargetMiB,
              peak < kHeapTargetMiB ? "" : "  MISSED");

  connection.reset();
  store.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
