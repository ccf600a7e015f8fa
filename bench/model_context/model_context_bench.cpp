// bench_model_context [TURNS]
//
// Writes a chat of TURNS (default 10,000) finished turns through the chat store, and one of
// 32, then builds the model context of a new turn in each, many times. Prints the median
// and slowest time and the peak heap of one build beside their floors: the build reads only
// the turns it may keep, so the long chat must cost about what the short one does.
// Exits 1 when a figure misses its floor.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/ids.hpp"
#include "local_agent/context/model_context.hpp"
#include "local_agent_store/chat_changes.hpp"
#include "local_agent_store/turns.hpp"
#include "store/account_database.hpp"
#include "support/heap_peak.hpp"
#include "support/must.hpp"

namespace {

using quarvel::Json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kWorkspace = "bench-workspace";
constexpr double kTimeFloorMs = 50;
constexpr double kHeapFloorMiB = 8;
constexpr int kRuns = 50;

using quarvel::bench::must;
using quarvel::bench::repeat;

// A chat of `turns` finished turns: a question with an attachment now and then, an answer of
// about 3 KB, and a written file every tenth turn. Returns the chat id and the running turn.
std::pair<std::string, std::string> write_chat(quarvel::AccountConnection& connection, const quarvel::Clock& clock,
                                               int turns) {
  const std::string chat = must(quarvel::create_chat(connection, clock, kWorkspace, {}))["id"].get<std::string>();
  const std::string question = repeat("请解释这一段的推导过程。", 8);
  const std::string answer = repeat("先看定义，再逐步展开每一项，最后合并同类项。", 50);
  for (int i = 0; i < turns; ++i) {
    const std::string id = quarvel::new_uuid_text();
    const Json attachments = i % 7 == 0 ? Json::array({Json{{"id", "file-" + std::to_string(i)},
                                                            {"kind", "document"},
                                                            {"mimeType", "application/pdf"},
                                                            {"name", "讲义" + std::to_string(i) + ".pdf"},
                                                            {"size", 4096}}})
                                        : Json::array();
    must(quarvel::begin_turn(connection, clock, kWorkspace, chat, id, question, attachments));
    if (i % 10 == 0) {
      const Json event{{"name", "write"},
                       {"operationId", "op-" + std::to_string(i)},
                       {"status", "completed"},
                       {"at", i},
                       {"result", {{"path", "笔记/第" + std::to_string(i) + "节.md"}, {"location", "project"}}}};
      must(quarvel::insert_tool_event(connection, kWorkspace, chat, id, event.dump()));
    }
    must(quarvel::append_assistant_text(connection, kWorkspace, chat, id, answer));
    must(quarvel::finish_turn(connection, clock, kWorkspace, chat, id, "completed", std::nullopt));
  }
  const std::string current = quarvel::new_uuid_text();
  must(quarvel::begin_turn(connection, clock, kWorkspace, chat, current, "那下一节呢？", Json::array()));
  return {chat, current};
}

struct Figures {
  double median_ms;
  double slowest_ms;
  double peak_mib;
  std::size_t messages;
};

Figures measure(quarvel::AccountStore& store, const std::string& chat, const std::string& turn) {
  const quarvel::ContextRequest request{kWorkspace, chat, turn};
  std::vector<double> times;
  double peak_mib = 0;
  std::size_t messages = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::size_t before = quarvel::bench::start_heap_peak();
    const auto start = SteadyClock::now();
    auto context = must(quarvel::build_model_context(store, request, "项目规则", false));
    times.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
    peak_mib = std::max(peak_mib, quarvel::bench::heap_peak_mib_since(before));
    messages = context.messages.size();
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.back(), peak_mib, messages};
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const auto folder = std::filesystem::temp_directory_path() / ("bench-model-context-" + quarvel::new_uuid_text());
  std::filesystem::create_directories(folder);
  quarvel::ManualClock clock;
  auto connection = std::make_shared<quarvel::AccountConnection>(
      must(quarvel::open_account_database(folder / "workspace.sqlite", clock)));
  quarvel::AccountStore store("bench-user", connection, folder, quarvel::new_uuid_text());

  const auto write_start = SteadyClock::now();
  const auto [long_chat, long_turn] = write_chat(*connection, clock, turns);
  const auto [short_chat, short_turn] = write_chat(*connection, clock, 32);
  std::printf("wrote chats of %d and 32 turns in %.1f s\n", turns,
              std::chrono::duration<double>(SteadyClock::now() - write_start).count());

  bool ok = true;
  for (const auto& [label, chat, turn] :
       {std::tuple{std::to_string(turns) + " turns", long_chat, long_turn}, std::tuple{std::string("32 turns"), short_chat, short_turn}}) {
    const Figures figures = measure(store, chat, turn);
    const bool within = figures.median_ms < kTimeFloorMs && figures.peak_mib < kHeapFloorMiB;
    ok = ok && within;
    std::printf("%-12s %3zu messages: median %7.3f ms, slowest %7.3f ms (floor %.0f ms); peak heap %6.3f MiB (floor %.0f MiB)%s\n",
                label.c_str(), figures.messages, figures.median_ms, figures.slowest_ms, kTimeFloorMs, figures.peak_mib,
                kHeapFloorMiB, within ? "" : "  MISSED");
  }
  connection.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::printf("%s\n", ok ? "all within their floors" : "SOME FIGURE MISSED ITS FLOOR");
  return ok ? 0 : 1;
}
