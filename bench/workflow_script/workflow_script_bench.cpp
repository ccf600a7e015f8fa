// Times a workflow whose script returns 42 through run_workflow_script (checks, the input
// line, the runner started through common/process/child_process, its line read and shaped into the
// result) beside the floor: the same runner started with posix_spawn, fed the same line and
// read to its end, as the child modes bench does. Medians of RUNS with the sides interleaved.
//   bench_workflow_script [EXECUTABLE [RUNS]]   (defaults: the quarvel built beside it, 50)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "local_agent/workflow/workflow_script.hpp"
#include "support/child_run.hpp"
#include "support/timing.hpp"

namespace {

using quarvel::bench::median;
using quarvel::bench::ms_since;
using Clock = std::chrono::steady_clock;

class NoDelegation : public quarvel::WorkflowDelegate {
 public:
  quarvel::Result<quarvel::Json> delegate_tasks(const quarvel::Json&, const quarvel::RunSignal&) override {
    return std::unexpected(std::string("no delegation expected"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = argc > 1 ? argv[1] : QUARVEL_EXE;
  const int runs = std::max(2, argc > 2 ? std::atoi(argv[2]) : 50);
  const quarvel::Json arguments{{"script", "return 42"}};
  const std::string input = quarvel::write_json(quarvel::Json{{"args", nullptr}, {"script", "return 42"}}) + "\n";

  std::stop_source source;
  const quarvel::RunSignal run{.cancel = source.get_token(), .deadline = Clock::now() + std::chrono::hours(24)};
  const auto delegate = std::make_shared<NoDelegation>();
  const quarvel::WorkflowProgram program{exe, {"--quarvel-workflow"}};

  std::vector<double> floor_ms, parent_ms;
  std::string floor_line, parent_line;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    floor_line = quarvel::bench::round_trip({exe, "--quarvel-workflow"}, input);
    floor_ms.push_back(ms_since(start));

    start = Clock::now();
    const auto result = quarvel::run_workflow_script(arguments, run, delegate, program);
    parent_ms.push_back(ms_since(start));
    parent_line = result ? quarvel::write_json(*result) + "\n" : "error: " + result.error() + "\n";
  }
  const double floor_median = median(floor_ms);
  const double parent_median = median(parent_ms);
  std::printf("workflow returning 42, median of %d, sides interleaved:\n", runs);
  std::printf("  %-28s %8.3f ms   %s", "floor (bare spawn of runner)", floor_median, floor_line.c_str());
  std::printf("  %-28s %8.3f ms   %+7.3f ms   %s", "run_workflow_script", parent_median, parent_median - floor_median,
              parent_line.c_str());
  std::printf("  (target: run_workflow_script within 2 ms of the floor)\n");
  return 0;
}
