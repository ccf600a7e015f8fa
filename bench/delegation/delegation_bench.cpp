// Delegation's costs, each beside its floor in the same run:
//   - a `subagent` call to the sub-agent's first gateway request (the gateway answers at once)
//     beside a bare harness start: spawn_harness, "start" out, "model" back (target: within
//     10 ms of it);
//   - list_jobs of a chat with 10,000 jobs beside the same query stepped through without
//     building the reply (target: within 5 ms).
// Usage: bench_delegation [RUNS] (default 20; medians).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/ids.hpp"
#include "local_agent/delegation/delegation.hpp"
#include "local_agent/sidecar/harness_process.hpp"
#include "local_agent/sidecar/sidecar_messages.hpp"
#include "local_agent/sidecar/sidecar_transport.hpp"
#include "local_agent/tools/tool_table.hpp"
#include "local_agent_store/chat_changes.hpp"
#include "local_agent_store/jobs.hpp"
#include "local_agent_store/turns.hpp"
#include "support/must.hpp"
#include "support/stand_in_account.hpp"
#include "support/timing.hpp"

namespace {

using quarvel::Json;
using quarvel::bench::median;
using quarvel::bench::ms_since;
using quarvel::bench::must;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kWorkspace = "w1";
// Compared with the gap between the two medians, not with the delegated median alone: for example
// 18 ms delegated beside a 9 ms bare start is 9 ms above, so the target is met.
constexpr double kStartTargetMs = 10;
// Compared with the list_jobs median alone; the stepped-query median is only printed beside it.
constexpr double kListTargetMs = 5;
// All of these rows go into the one chat made before section 1, which section 1 itself never uses.
constexpr int kJobs = 10'000;

// Times spawning the harness, sending one start message and receiving one reply. A failed send or
// receive ends the process with status 2 instead of returning a time.
double bare_harness_start_ms(const fs::path& harness) {
  const auto start = SteadyClock::now();
  auto process = must(quarvel::spawn_harness(harness));
  const Json messages = Json::array({Json{{"content", "你好"}, {"role", "system"}}, Json{{"content", "读"}, {"role", "user"}}});
  if (!quarvel::sidecar_send(process, quarvel::start_message(messages, Json::array()))) std::exit(2);
  if (!quarvel::sidecar_recv(process)) std::exit(2);
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  // At least 2 runs: a non-numeric argument gives atoi 0, which is raised to 2. Section 2 takes
  // twice this many samples, for example 40 with the default 20.
  const int runs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  // A fresh UUID in the folder name gives each run its own folder, and the folder is removed at
  // the end.
  const fs::path folder = fs::temp_directory_path() / ("bench-delegation-" + quarvel::new_uuid_text());
  fs::create_directories(folder / "resources");
  const fs::path harness = folder / "resources" / "quarvel-harness";
  fs::copy_file(QUARVEL_HARNESS_EXE, harness);
  // Points XDG_DATA_HOME inside the folder, so data placed under it is removed with the folder.
  setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);

  auto account = quarvel::bench::start_stand_in_account(folder);
  quarvel::ManualClock& clock = account->clock;
  const auto& auth = account->auth;
  const std::string& access = account->access;
  const auto& store = account->store;
  quarvel::AccountConnection& connection = *store->connection;
  // This chat is kept for the 10,000 jobs of section 2.
  const std::string chat = must(quarvel::create_chat(connection, clock, kWorkspace, {}))["id"].get<std::string>();
  bool ok = true;

  // 1. A subagent call to the sub-agent's first gateway request, beside a bare harness start.
  {
    std::stop_source cancel;
    // Made once before the loop, so the deadline counts from here for every run, not from each
    // run's start.
    const quarvel::RunSignal run{cancel.get_token(), SteadyClock::now() + quarvel::kRunDeadline};
    std::vector<double> delegated, bare;
    for (int i = 0; i < runs; ++i) {
      // Each job takes three of its turn's 48 calls, and a chat runs one turn: both of their
      // own for each run.
      const std::string chat = must(quarvel::create_chat(connection, clock, kWorkspace, {}))["id"].get<std::string>();
      const std::string turn = quarvel::new_uuid_text();
      must(quarvel::begin_turn(connection, clock, kWorkspace, chat, turn, "问题", Json::array()));
      const quarvel::DelegationContext context{.harness = harness,
                                               .auth = auth,
                                               .store = store,
                                               .access_id = access,
                                               .workspace_id = kWorkspace,
                                               .chat_id = chat,
                                               .turn_id = turn,
                                               .settings = {},
                                               .readable_file_ids = {},
                                               .parent_excerpt = Json::array(),
                                               .project_scope = nullptr,
                                               .tools = quarvel::subagent_tools(),
                                               .finish = {}};
      // Passed by reference to delegate_task and reset to zero for each run.
      std::uint32_t counter = 0;
      // The hit count is read before the call, so the wait below only accepts a gateway request
      // made after it.
      const auto before = account->gateway_hit.load();
      const auto start = SteadyClock::now();
      const Json started = must(quarvel::delegate_task(context, quarvel::DelegationTool::subagent,
                                                       Json{{"prompt", "读一读"}}, counter, run));
      // This time is printed only when BENCH_PARTS is set; the recorded figure runs instead from
      // the start to the gateway hit.
      const double returned = ms_since(start);
      const auto heard = account->wait_for_gateway_hit(before, "subagent");
      delegated.push_back(std::chrono::duration<double, std::milli>(heard - start).count());
      if (std::getenv("BENCH_PARTS") != nullptr) std::printf("  returned %.2f ms, hit %.2f ms\n", returned, delegated.back());
      // The job ends before the next run: four may run at once.
      must(quarvel::job_tool(*store, kWorkspace, chat, quarvel::JobTool::job_output, Json{{"job_id", started["id"]}}, run));
      // One bare sample is taken after each delegated one, so both lists end with the same number
      // of samples for their medians.
      bare.push_back(bare_harness_start_ms(harness));
    }
    const double measured = median(delegated);
    const double floor = median(bare);
    const bool met = measured - floor <= kStartTargetMs;
    ok = ok && met;
    std::printf("subagent -> first gateway request  %8.2f ms   floor: bare harness start %8.2f ms   above %6.2f ms (target <= %.0f)%s\n",
                measured, floor, measured - floor, kStartTargetMs, met ? "" : "  MISSED");
  }

  // 2. list_jobs over 10,000 jobs of the chat.
  {
    {
      // The lock is held across BEGIN and COMMIT, so all 10,000 inserts land in one transaction.
      auto db = must(connection.lock());
      must(db->exec("BEGIN"));
      for (int i = 0; i < kJobs; ++i) {
        // Ids run j0 to j9999 with updated_at equal to i, so j9999 is the newest.
        must(db->run("INSERT INTO local_agent_jobs VALUES(?1,?2,?3,'标签','completed','p','r',?4)",
                     {kWorkspace, std::string_view(chat), std::string_view("j" + std::to_string(i)), std::int64_t{i}}));
      }
      must(db->exec("COMMIT"));
    }
    std::vector<double> listed, stepped;
    for (int i = 0; i < 2 * runs; ++i) {
      auto start = SteadyClock::now();
      const Json jobs = must(quarvel::list_jobs(connection, kWorkspace, chat));
      listed.push_back(ms_since(start));
      // list_jobs must return exactly 48 jobs, the same count as the LIMIT of the floor query; any
      // other count ends the run with status 2.
      if (jobs["jobs"].size() != 48) return 2;
      start = SteadyClock::now();
      {
        auto db = must(connection.lock());
        // The floor only steps the rows. It reads no columns and builds no JSON, so the gap is
        // list_jobs' own work.
        auto query = must(db->prepare(
            "SELECT id,label,status FROM local_agent_jobs WHERE workspace_id=?1 AND chat_id=?2 "
            "ORDER BY updated_at DESC,rowid DESC LIMIT 48",
            {kWorkspace, std::string_view(chat)}));
        while (must(query.step())) {
        }
      }
      stepped.push_back(ms_since(start));
    }
    const double measured = median(listed);
    const double floor = median(stepped);
    const bool met = measured <= kListTargetMs;
    ok = ok && met;
    std::printf("list_jobs, 10,000 jobs in the chat   %8.3f ms   floor: the query stepped through %8.3f ms   (target <= %.0f ms)%s\n",
                measured, floor, kListTargetMs, met ? "" : "  MISSED");
  }

  // The host is stopped before its folder is removed.
  account->host.stop();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing, and the exit status still
  // depends only on the targets.
  fs::remove_all(folder, ignored);
  // Returns 0 when both targets are met and 1 when either is missed; setup or answer failures have
  // already returned 2.
  return ok ? 0 : 1;
}
