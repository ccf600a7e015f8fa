// bench_compaction_plan [TURNS]
//
// Writes a chat of TURNS (default 10,000) finished turns through the chat store, then plans
// its compaction many times in two states:
//   - with a summary 32 turns back (each compaction after the first): the plan reads 32 size
//     rows and an excerpt of 17 turns;
//   - without a summary (the chat's first compaction): the excerpt counts every turn of the
//     range and takes 64 of them.
// Beside each, in the same run, its floor: plain indexed SELECTs of the rows that plan must
// look at (the 32 newest turns' texts; the range's statuses and the 64 picked turns' texts).
// The first compaction counts the finished turns of its whole range, through the index over
// the turns' status.
// Prints medians and slowest times; exits 1 when a plan misses 20 ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/ids.hpp"
#include "local_agent_store/chat_changes.hpp"
#include "local_agent_store/compaction_plan.hpp"
#include "local_agent_store/turns.hpp"
#include "store/account_database.hpp"
#include "support/must.hpp"

namespace {

using quarvel::Json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kWorkspace = "bench-workspace";
constexpr double kTargetMs = 20;
constexpr int kRuns = 100;
constexpr std::uint64_t kFixedBytes = 40'000;  // tool definitions and system texts of a usual turn

using quarvel::bench::must;
using quarvel::bench::repeat;

struct Chat {
  std::string id;
  std::vector<std::string> turns;
};

// A question of about 300 bytes and an answer of about 3 KB per turn.
Chat write_chat(quarvel::AccountConnection& connection, const quarvel::Clock& clock, int turns) {
  Chat chat{must(quarvel::create_chat(connection, clock, kWorkspace, {}))["id"].get<std::string>(), {}};
  const std::string question = repeat("请解释这一段的推导过程。", 8);
  const std::string answer = repeat("先看定义，再逐步展开每一项，最后合并同类项。", 50);
  for (int i = 0; i < turns; ++i) {
    const std::string id = quarvel::new_uuid_text();
    must(quarvel::begin_turn(connection, clock, kWorkspace, chat.id, id, question, Json::array()));
    must(quarvel::append_assistant_text(connection, kWorkspace, chat.id, id, answer));
    must(quarvel::finish_turn(connection, clock, kWorkspace, chat.id, id, "completed", std::nullopt));
    chat.turns.push_back(id);
  }
  return chat;
}

void set_summary(quarvel::AccountConnection& connection, const std::string& chat, const std::string& through) {
  auto db = must(connection.lock());
  must(db->run("DELETE FROM local_agent_context_summary WHERE chat_id=?1", {chat}));
  if (through.empty()) return;
  must(db->run("INSERT INTO local_agent_context_summary(workspace_id,chat_id,through_id,summary) VALUES(?1,?2,?3,?4)",
               {kWorkspace, chat, through, repeat("此前的摘要。", 400)}));
}

std::int64_t rowid_of(quarvel::AccountConnection& connection, const std::string& chat, const std::string& turn) {
  auto db = must(connection.lock());
  auto query = must(db->prepare("SELECT rowid FROM local_agent_turns WHERE workspace_id=?1 AND chat_id=?2 AND id=?3"));
  must(query.bind_text(1, kWorkspace));
  must(query.bind_text(2, chat));
  must(query.bind_text(3, turn));
  if (!must(query.step())) std::exit(2);
  return must(query.column_int64(0));
}

// Steps a statement to its end, reading every column, under the connection's lock.
std::size_t read_rows(quarvel::AccountConnection& connection, const std::string& sql,
                      std::initializer_list<quarvel::SqlValue> values) {
  auto db = must(connection.lock());
  auto query = must(db->prepare(sql));
  int index = 1;
  for (const auto& value : values) must(query.bind(index++, value));
  std::size_t bytes = 0;
  while (must(query.step())) {
    for (int column = 0; column < query.column_count(); ++column) {
      if (auto text = query.column_text(column)) bytes += text->size();
    }
  }
  return bytes;
}

struct Timing {
  double median_ms;
  double slowest_ms;
};

Timing time_runs(const std::function<void()>& body) {
  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = SteadyClock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::atoi(argv[1]) : 10'000;
  if (turns < 64) {
    std::fprintf(stderr, "at least 64 turns\n");
    return 2;
  }
  const auto folder = std::filesystem::temp_directory_path() / ("bench-compaction-plan-" + quarvel::new_uuid_text());
  std::filesystem::create_directories(folder);
  quarvel::ManualClock clock;
  auto connection = std::make_shared<quarvel::AccountConnection>(
      must(quarvel::open_account_database(folder / "workspace.sqlite", clock)));

  // Writing is not measured: no waiting for the disk while the chat is made.
  must(must(connection->lock())->exec("PRAGMA synchronous=OFF"));
  const auto write_start = SteadyClock::now();
  const Chat chat = write_chat(*connection, clock, turns);
  std::printf("wrote a chat of %d turns in %.1f s\n", turns,
              std::chrono::duration<double>(SteadyClock::now() - write_start).count());
  must(must(connection->lock())->exec("PRAGMA synchronous=FULL"));

  const std::string newest_sizes =
      "SELECT rowid,user_text,assistant_text,attachments FROM local_agent_turns "
      "WHERE workspace_id=?1 AND chat_id=?2 AND rowid>?3 ORDER BY rowid DESC LIMIT 32";
  const std::string range_statuses =
      "SELECT rowid FROM local_agent_turns WHERE workspace_id=?1 AND chat_id=?2 AND status='completed' AND rowid>?3 "
      "AND rowid<=?4";
  const std::string picked_texts =
      "SELECT user_text,assistant_text FROM local_agent_turns WHERE workspace_id=?1 AND chat_id=?2 "
      "AND rowid>?3 AND rowid<=?4 AND (rowid-?3)%?5=0 LIMIT 64";

  bool ok = true;
  struct Scenario {
    const char* label;
    std::size_t summary_through;  // index of the summary's through turn; turns.size(): none
  };
  const std::size_t n = chat.turns.size();
  for (const Scenario& scenario :
       {Scenario{"summary 32 turns back", n - 33}, Scenario{"no summary yet", n}}) {
    const bool with_summary = scenario.summary_through < n;
    set_summary(*connection, chat.id, with_summary ? chat.turns[scenario.summary_through] : "");
    const std::int64_t after = with_summary ? rowid_of(*connection, chat.id, chat.turns[scenario.summary_through]) : 0;

    std::size_t items = 0;
    std::string through;
    const Timing plan = time_runs([&] {
      auto planned = must(quarvel::plan_compaction(*connection, kWorkspace, chat.id, kFixedBytes));
      if (!planned) std::exit(3);
      items = planned->history.size();
      through = planned->new_through_id;
    });
    const std::int64_t last = rowid_of(*connection, chat.id, through);
    const std::int64_t range = last - after;
    const Timing floor = time_runs([&] {
      read_rows(*connection, newest_sizes, {kWorkspace, chat.id, after});
      read_rows(*connection, range_statuses, {kWorkspace, chat.id, after, last});
      read_rows(*connection, picked_texts, {kWorkspace, chat.id, after, last, std::max<std::int64_t>(range / 64, 1)});
    });
    const bool within = plan.median_ms < kTargetMs;
    ok = ok && within;
    std::printf("%-22s plan (%2zu of %5lld turns): median %7.3f ms, slowest %7.3f ms%s%s\n", scenario.label, items,
                static_cast<long long>(range), plan.median_ms, plan.slowest_ms,
                " (target 20 ms)", within ? "" : "  MISSED");
    std::printf("%-22s floor, plain SELECTs of those rows: median %7.3f ms, slowest %7.3f ms\n", "", floor.median_ms,
                floor.slowest_ms);
  }
  connection.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::printf("%s\n", ok ? "every plan within its target" : "SOME PLAN MISSED ITS TARGET");
  return ok ? 0 : 1;
}
