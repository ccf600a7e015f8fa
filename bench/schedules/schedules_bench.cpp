// bench_schedules [RUNS]   (default 30)
//
// Three figures, each beside its floor measured in the same run (medians; runs interleaved):
//   1. a schedule's due time -> the gateway's first request byte, through the workspace's
//      runner (woken by the wall clock moving to the due time); floor: the same transaction
//      (take_due_schedule), record_model_call and send_model_request run by hand on this
//      thread. Target: within 1.5x.
//   2. take_due_schedule's SELECT over 10,000 active due schedules in 1,000 chats of which 200
//      run a turn (their schedules the earliest, so the query passes over 2,000 rows); floor:
//      the same SELECT without its NOT EXISTS. Target: within 2x.
//   3. list_goals through the tool executor (execute_tool_call, as a turn's call, over 10
//      goals) beside a bare GET of the same address with the same cookie on the same client.
//      Target: within 1.5x.
// The account service and gateway stand-ins run in this process on loopback; the account
// state's clock is a ManualClock. Exits 1 when a figure misses its target.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/require_session.hpp"
#include "auth/service_url.hpp"
#include "common/clock.hpp"
#include "common/ids.hpp"
#include "local_agent/gateway/model_request.hpp"
#include "local_agent/model_reply/model_stream.hpp"
#include "local_agent/schedule/schedule_runner.hpp"
#include "local_agent/tools/tool_executor.hpp"
#include "local_agent_store/chat_changes.hpp"
#include "local_agent_store/schedule_runners.hpp"
#include "local_agent_store/schedules.hpp"
#include "local_agent_store/turns.hpp"
#include "services/account_service.hpp"
#include "support/must.hpp"
#include "support/stand_in_account.hpp"

namespace {

using quarvel::Json;
using quarvel::bench::must;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kWorkspace = "w1";
constexpr double kRunnerTarget = 1.5;
constexpr double kSelectTarget = 2.0;
constexpr double kGoalTarget = 1.5;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}
double ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

bool print(const char* what, double measured, double floor, double target) {
  const double ratio = floor > 0 ? measured / floor : 0;
  const bool ok = ratio <= target;
  std::printf("%-58s %9.3f ms   floor %9.3f ms   ratio %.2f (target %.1fx)%s\n", what, measured, floor, ratio, target,
              ok ? "" : "  MISSED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const auto folder = std::filesystem::temp_directory_path() / ("bench-schedules-" + quarvel::new_uuid_text());
  std::filesystem::create_directories(folder);

  auto account = quarvel::bench::start_stand_in_account(folder);
  quarvel::ManualClock& clock = account->clock;
  const auto& auth = account->auth;
  const std::string& access = account->access;
  const auto& store = account->store;
  quarvel::AccountConnection& connection = *store->connection;
  quarvel::install_schedule_runner();
  bool ok = true;

  // 1. Due time -> the gateway's first request.
  {
    std::vector<double> runner, by_hand;
    for (int run = 0; run < runs; ++run) {
      // A chat holds at most 32 schedules: one of its own for each run.
      const std::string chat = must(quarvel::create_chat(connection, clock, kWorkspace, {}))["id"].get<std::string>();
      // Through the runner: it waits for the due time on the wall clock.
      const auto due = now_unix_ms(clock) + 60'000;
      if (!must(quarvel::insert_schedule(connection, kWorkspace, chat, quarvel::new_uuid_text(), "复习",
                                         static_cast<std::int64_t>(due), 0))) {
        return 2;
      }
      must(quarvel::ensure_schedule_runner(auth, access, kWorkspace));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the runner reach its wait
      const auto before = account->gateway_hit.load();
      const auto start = SteadyClock::now();
      clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(due)));
      runner.push_back(ms_between(start, account->wait_for_gateway_hit(before, "runner")));
      // Until the run has stored its end: with nothing active left, the runner ends.
      for (const auto limit = SteadyClock::now() + std::chrono::seconds(10);
           quarvel::schedule_runner_exists(access, kWorkspace);) {
        if (SteadyClock::now() > limit) return 2;
        std::this_thread::yield();
      }

      // By hand: the same step, the same call.
      const auto due_by_hand = now_unix_ms(clock) + 60'000;
      if (!must(quarvel::insert_schedule(connection, kWorkspace, chat, quarvel::new_uuid_text(), "复习",
                                         static_cast<std::int64_t>(due_by_hand), 0))) {
        return 2;
      }
      clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(due_by_hand)));
      const auto before_hand = account->gateway_hit.load();
      const auto start_hand = SteadyClock::now();
      auto job = must(quarvel::take_due_schedule(connection, clock, kWorkspace));
      if (!job) return 2;
      const std::string call_id = must(quarvel::record_model_call(connection, kWorkspace, chat, job->turn_id, 0));
      quarvel::TurnSettings settings;
      settings.thinking_mode = quarvel::ThinkingMode::low;
      auto stream = must(quarvel::send_model_request(quarvel::scheduled_request_body(job->prompt),
                                                     quarvel::ModelCall{access, kWorkspace, store->user_id, call_id, settings, false},
                                                     auth));
      by_hand.push_back(ms_between(start_hand, account->wait_for_gateway_hit(before_hand, "by hand")));
      while (must(quarvel::read_model_stream(stream))) {
      }
      must(quarvel::finish_turn(connection, clock, kWorkspace, chat, job->turn_id, "completed", std::nullopt));
    }
    ok = print("1. due time -> gateway request, through the runner", median(runner), median(by_hand), kRunnerTarget) && ok;
  }

  // 2. The runner's SELECT over 10,000 due schedules, 200 of 1,000 chats busy: due times spread
  // at random over the chats, and then (for the record, without a target) the worst order, in
  // which every busy chat's schedule comes first.
  for (const bool busy_first : {false, true}) {
    const std::string workspace = busy_first ? "w-select-worst" : "w-select";
    {
      auto db = must(connection.lock());
      must(db->exec("PRAGMA synchronous=OFF"));
    }
    const auto now = static_cast<std::int64_t>(now_unix_ms(clock));
    std::vector<std::int64_t> offsets(10'000);
    for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = static_cast<std::int64_t>(i);
    std::shuffle(offsets.begin(), offsets.end(), std::mt19937(46));
    for (int c = 0; c < 1000; ++c) {
      const std::string chat = must(quarvel::create_chat(connection, clock, workspace, {}))["id"].get<std::string>();
      const bool busy = c < 200;
      if (busy) must(quarvel::begin_turn(connection, clock, workspace, chat, quarvel::new_uuid_text(), "忙", Json::array()));
      for (int s = 0; s < 10; ++s) {
        const std::int64_t order = busy_first ? c * 10 + s : offsets[static_cast<std::size_t>(c * 10 + s)];
        if (!must(quarvel::insert_schedule(connection, workspace, chat, quarvel::new_uuid_text(), "复习",
                                           now - 2'000'000 + order, 86'400'000))) {
          return 2;
        }
      }
    }
    {
      auto db = must(connection.lock());
      must(db->exec("PRAGMA synchronous=FULL; ANALYZE;"));
    }
    const std::string with_guard =
        "SELECT id,chat_id,prompt,next_at,interval_ms FROM local_agent_schedules s WHERE workspace_id=?1 AND "
        "state='active' AND next_at<=?2 AND NOT EXISTS(SELECT 1 FROM local_agent_turns t WHERE "
        "t.workspace_id=s.workspace_id AND t.chat_id=s.chat_id AND t.status='running') ORDER BY next_at,id LIMIT 1";
    const std::string without_guard =
        "SELECT id,chat_id,prompt,next_at,interval_ms FROM local_agent_schedules s WHERE workspace_id=?1 AND "
        "state='active' AND next_at<=?2 ORDER BY next_at,id LIMIT 1";
    auto time_select = [&](const std::string& sql) {
      auto db = must(connection.lock());
      auto query = must(db->prepare(sql));
      must(query.bind_text(1, workspace));
      must(query.bind_int64(2, now));
      const auto start = SteadyClock::now();
      if (!must(query.step())) std::exit(2);
      (void)must(query.column_text(0));
      return ms_between(start, SteadyClock::now());
    };
    std::vector<double> guarded, plain;
    for (int run = 0; run < std::max(runs, 100); ++run) {
      guarded.push_back(time_select(with_guard));
      plain.push_back(time_select(without_guard));
    }
    if (busy_first) {
      std::printf("%-58s %9.3f ms   floor %9.3f ms   (worst order, no target)\n",
                  "2b. the same, every busy chat's 10 schedules first", median(guarded), median(plain));
    } else {
      ok = print("2. due SELECT, 10,000 schedules, 200 of 1,000 chats busy", median(guarded), median(plain),
                 kSelectTarget) &&
           ok;
    }
  }

  // 3. list_goals beside a bare GET.
  {
    account->service.with_goals([](quarvel::fake::GoalService& goals) {
      for (int i = 0; i < 10; ++i) {
        goals.add_plan("bench-user", kWorkspace,
                       Json{{"id", "p" + std::to_string(i)}, {"title", "目标"}, {"currentVersion", 1}, {"status", "ACTIVE"},
                            {"weeklyMinutes", 120}, {"goal", {{"summary", "每天一点"}}}, {"milestones", Json::array()}});
      }
    });
    const auto cookie = must(quarvel::session_cookie(*auth, access));
    const auto url = must(quarvel::service_url(*auth, "/workspaces/w1/plans?limit=10"));
    std::stop_source never;
    const quarvel::RunSignal signal{.cancel = never.get_token(), .deadline = SteadyClock::now() + std::chrono::hours(24)};
    const std::optional<quarvel::Selection> no_picks;
    const std::set<std::string, std::less<>> no_files;
    const Json no_arguments = Json::object();
    std::vector<double> tool, bare;
    for (int run = 0; run < std::max(runs, 100); ++run) {
      quarvel::ToolReviewMemory memory;
      auto start = SteadyClock::now();
      must(quarvel::execute_tool_call(quarvel::ToolExecution{
          .name = "list_goals",
          .arguments = no_arguments,
          .operation_id = "op",
          .picks = no_picks,
          .run = signal,
          .tool_steps = 1,
          .visible_file_ids = no_files,
          .memory = memory,
          .review = [](std::string_view, const Json&) -> quarvel::Result<quarvel::ReviewAnswer> {
            return std::unexpected(std::string("no review expected"));
          },
          .recheck_session =
              [&]() -> quarvel::Status {
                if (auto session = quarvel::require_session(*auth, access); !session) {
                  return std::unexpected(std::move(session.error()));
                }
                return {};
              },
          .sandbox = {},
          .store = store,
          .workspace_id = kWorkspace,
          .auth = auth,
          .access_id = access}));
      tool.push_back(ms_between(start, SteadyClock::now()));
      start = SteadyClock::now();
      quarvel::HttpRequest request("GET", url);
      request.headers.emplace_back("Cookie", *cookie);
      auto reply = auth->client.send(request);
      if (!reply || reply->status != 200) return 2;
      bare.push_back(ms_between(start, SteadyClock::now()));
    }
    ok = print("3. list_goals through the tool executor (10 goals)", median(tool), median(bare), kGoalTarget) && ok;
  }

  account->host.stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::printf("%s\n", ok ? "every figure within its target" : "SOME FIGURE MISSED ITS TARGET");
  return ok ? 0 : 1;
}
