// A program rewriting a file of a work folder again and again, each time with the other of
// two contents, as the folder tools' edits do, killed with SIGKILL at random moments a few
// hundred times: the file always holds one of the two whole contents, never a mix, a cut
// or nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "local_agent_folder/folder_fixture.hpp"
#include "support/process_runner.hpp"

namespace quarvel {
namespace {

constexpr int kLanes = 4;
constexpr int kKillsPerLane = 75;   // 300 kills in all
constexpr std::size_t kSize = 64 * 1024;

struct LaneResult {
  int all_a = 0;
  int all_b = 0;
  std::vector<std::string> faults;
};

LaneResult run_lane(const std::filesystem::path& folder, int lane, unsigned seed) {
  std::mt19937 random(seed + static_cast<unsigned>(lane));
  std::uniform_int_distribution<int> delay_us(0, 8000);
  LaneResult result;
  const std::string name = "lane" + std::to_string(lane) + ".md";
  const auto file = folder / name;
  test::write_file(file, std::string(kSize, 'a'));
  for (int i = 0; i < kKillsPerLane && result.faults.empty(); ++i) {
    test::ChildProcess child(QUARVEL_FOLDER_REWRITER_EXE, {folder.string(), name, std::to_string(kSize)});
    if (child.read_line(std::chrono::seconds(20)) != "ready") {
      result.faults.push_back("run " + std::to_string(i) + ": the rewriter never got going: " + child.finish().err);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child.pid(), SIGKILL);
    child.wait_exit(std::chrono::seconds(10));
    const std::string after = test::read_file(file);
    if (after == std::string(kSize, 'a')) {
      ++result.all_a;
    } else if (after == std::string(kSize, 'b')) {
      ++result.all_b;
    } else {
      result.faults.push_back("run " + std::to_string(i) + ": " + std::to_string(after.size()) + " bytes, starting \"" +
                              after.substr(0, 8) + "\"");
    }
  }
  return result;
}

TEST(RewriteCrash, EveryKillLeavesTheOldOrTheNewContentWhole) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const auto folder = test::make_temp_dir("rewrites");
  std::vector<LaneResult> lanes(kLanes);
  {
    std::vector<std::jthread> threads;
    for (int lane = 0; lane < kLanes; ++lane) {
      threads.emplace_back([&, lane] { lanes[lane] = run_lane(folder, lane, seed); });
    }
  }
  int all_a = 0, all_b = 0;
  for (const LaneResult& lane : lanes) {
    EXPECT_EQ(lane.faults, std::vector<std::string>{});
    all_a += lane.all_a;
    all_b += lane.all_b;
  }
  EXPECT_EQ(all_a + all_b, kLanes * kKillsPerLane);
  // The kills fell at many points of the alternating rewrites: both contents were seen.
  EXPECT_GT(all_a, 0);
  EXPECT_GT(all_b, 0);
}

}  // namespace
}  // namespace quarvel
