// Kills a writer of the account database with SIGKILL at random moments (1,000 times by
// default, a fresh file every 10 kills) and counts the files left corrupt (integrity check,
// full-text check or foreign keys failing), partial (a transaction half there) or missing a
// transaction the writer saw committed. All three must be 0. The same is then run against
// the writer's control mode, a file without any journal, where kills do leave damage:
// it shows the inspection finds what it looks for.
//
//   bench_store_crash [KILLS [CONTROL_KILLS]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "store_crash/crash_workload.hpp"

namespace {

using namespace quarvel;

struct Tally {
  int kills = 0;
  int while_opening = 0;  // planned to land while the file is opened
  std::int64_t commits = 0;
  int corrupt = 0;
  int partial = 0;
  int lost = 0;
  int writer_failures = 0;
  double seconds = 0;
};

Tally run(const std::filesystem::path& folder, int kills, bool no_journal, std::mt19937& random) {
  Tally tally;
  const auto start = std::chrono::steady_clock::now();
  std::filesystem::path file;
  for (int i = 0; i < kills; ++i) {
    if (i % 10 == 0) {
      file = folder / ((no_journal ? "control-" : "wal-") + std::to_string(i) + ".sqlite");
    }
    crash::KillPlan plan = crash::random_plan(random);
    plan.no_journal = no_journal;
    auto outcome = crash::run_writer_until_killed(QUARVEL_STORE_CRASH_WRITER, file, plan);
    if (!outcome || !outcome->killed) {
      ++tally.writer_failures;
      std::fprintf(stderr, "writer: %s\n", outcome ? outcome->failure.c_str() : outcome.error().c_str());
      continue;
    }
    ++tally.kills;
    if (!plan.after_open) ++tally.while_opening;
    auto found = crash::inspect(file);
    const bool corrupt =
        !found || found->integrity != "ok" || found->full_text != "ok" || !found->foreign_keys.empty();
    const bool partial = found && !found->differences.empty();
    if (corrupt) ++tally.corrupt;
    if (partial) ++tally.partial;
    if (found && found->committed < outcome->reported_commit) ++tally.lost;
    tally.commits += outcome->reported_commit;
    // Nothing more is written on a damaged file: the next kills start afresh.
    if (corrupt || partial) file = folder / ("after-damage-" + std::to_string(i) + ".sqlite");
  }
  tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return tally;
}

void print(const char* name, const Tally& t) {
  std::printf("%-36s %6d %10d %9lld %8d %8d %5d %9d %8.1f\n", name, t.kills, t.while_opening,
              static_cast<long long>(t.commits), t.corrupt, t.partial, t.lost, t.writer_failures, t.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int kills = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int control_kills = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string pattern = (std::filesystem::temp_directory_path() / "quarvel-crash-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);

  const Tally account = run(folder, kills, false, random);
  const Tally control = run(folder, control_kills, true, random);
  std::filesystem::remove_all(folder);

  std::printf("seed %u\n", seed);
  std::printf("%-36s %6s %10s %9s %8s %8s %5s %9s %8s\n", "", "kills", "in opening", "commits", "corrupt", "partial",
              "lost", "failures", "seconds");
  print("account database (WAL, FULL)", account);
  print("control: no journal", control);
  const bool sound = account.corrupt == 0 && account.partial == 0 && account.lost == 0 && account.writer_failures == 0;
  std::printf("%s\n", sound ? "account database: every kill left a sound file of whole transactions"
                            : "account database: DAMAGE FOUND");
  return sound ? 0 : 1;
}
