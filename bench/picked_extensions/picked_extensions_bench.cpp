// The check of a message's picked extensions on a full workspace: 48 skills of the user, the
// six library skills installed and 16 MCP servers. Timed as the turn runs it once it reads
// the workspace's extension listing (catalogued_extensions: the two statements, each row's
// catalogue lookup, the built-in summaries, the JSON), then narrowed to two picked skills and
// one picked server with is_picked_skill; beside its floor, the same two SELECTs prepared,
// stepped and read by hand into plain strings. Medians of RUNS per side, the sides
// interleaved. Target: within 2x of the floor.
//
//   bench_picked_extensions [RUNS]    (default 2,000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "local_agent/extensions/mcp_servers.hpp"
#include "local_agent/extensions/personal_skills.hpp"
#include "local_agent/extensions/skill_picks.hpp"
#include "store/account_database.hpp"
#include "support/must.hpp"

namespace {

using namespace quarvel;
using bench::must;
using SteadyClock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr const char* kWorkspace = "bench-workspace";
constexpr double kTarget = 2.0;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void fill(AccountConnection& connection) {
  for (int i = 0; i < 48; ++i) {
    const std::string n = std::to_string(i);
    must(create_personal_skill(connection, kWorkspace,
                               Json{{"name", "skill-" + n},
                                    {"description", "在写第 " + n + " 类作业时使用，先列提纲再逐段检查。"},
                                    {"instructions", bench::repeat("1. 读题并圈出关键词。\n", 40)}}));
  }
  for (const CatalogueSkill& row : catalogue_skills()) {
    if (row.is_library()) must(insert_library_skill(connection, kWorkspace, row, bench::repeat("# spec\n", 300)));
  }
  for (int i = 0; i < 16; ++i) {
    const std::string n = std::to_string(i);
    must(insert_mcp_server(connection, kWorkspace, "服务 " + n, "https://mcp.example.com/" + n));
  }
}

// The listing narrowed as the turn's check narrows it.
std::size_t checked(AccountConnection& connection, const std::vector<std::string>& names, const std::string& server) {
  Json listing = must(catalogued_extensions(connection, kWorkspace));
  Json skills = Json::array();
  for (Json& skill : listing["skills"]) {
    if (is_picked_skill(names, skill["name"])) skills.push_back(std::move(skill));
  }
  Json servers = Json::array();
  for (Json& entry : listing["servers"]) {
    if (entry["id"] == server) servers.push_back(std::move(entry));
  }
  if (skills.size() != names.size() || servers.size() != 1) {
    std::fprintf(stderr, "failed: the picks were not found\n");
    std::exit(2);
  }
  return skills.size() + servers.size();
}

// The floor: both statements by hand, every column read into a string.
std::size_t by_hand(AccountConnection& connection) {
  auto db = must(connection.lock());
  std::vector<std::string> texts;
  for (const char* sql : {"SELECT name,description FROM local_personal_skills WHERE workspace_id=?1 ORDER BY name",
                          "SELECT id,name FROM local_mcp_servers WHERE workspace_id=?1 ORDER BY name"}) {
    auto query = must(db->prepare(sql));
    must(query.bind_text(1, kWorkspace));
    while (must(query.step())) {
      texts.push_back(must(query.column_text(0)));
      texts.push_back(must(query.column_text(1)));
    }
  }
  return texts.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (runs < 1) {
    std::fputs("usage: bench_picked_extensions [RUNS]\n", stderr);
    return 2;
  }
  char folder[] = "/tmp/bench-picked-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 2;
  const std::string file = std::string(folder) + "/workspace.sqlite";
  AccountConnection connection(must(open_account_database(file, system_clock_source())));
  fill(connection);
  const Json listing = must(catalogued_extensions(connection, kWorkspace));
  const std::vector<std::string> names = {"library:report", "skill-7"};
  const std::string server = listing["servers"][3]["id"];
  std::printf("workspace: %zu skills listed (54 stored + 5 built in), %zu servers\n", listing["skills"].size(),
              listing["servers"].size());

  std::vector<double> check_times;
  std::vector<double> floor_times;
  std::size_t sink = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = SteadyClock::now();
    sink += checked(connection, names, server);
    check_times.push_back(Micros(SteadyClock::now() - start).count());
    start = SteadyClock::now();
    sink += by_hand(connection);
    floor_times.push_back(Micros(SteadyClock::now() - start).count());
  }
  const double check = median(check_times);
  const double floor = median(floor_times);
  std::printf("picked-extensions check: median %.1f us\n", check);
  std::printf("floor, two SELECTs by hand: median %.1f us\n", floor);
  std::printf("ratio %.2fx (target within %.1fx) %s   [%zu]\n", check / floor, kTarget,
              check <= kTarget * floor ? "ok" : "MISSED", sink % 10);
  std::remove(file.c_str());
  std::remove((file + "-wal").c_str());
  std::remove((file + "-shm").c_str());
  rmdir(folder);
  return check <= kTarget * floor ? 0 : 1;
}
