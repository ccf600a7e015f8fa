// Times the JavaScript sandbox child: spawn to result line for a trivial and a
// recursive script, beside the floor (a program that links only QuickJS and does the
// same round trip) with the ratio and each side's peak memory; then the recursive script
// in-process with and without the engine limits. Medians of 20 runs, the sides interleaved.
//   bench_child_modes [EXECUTABLE]    (default: the quarvel built beside it)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "local_agent/javascript/quickjs_api.hpp"
#include "local_agent/javascript/sandbox_evaluation.hpp"
#include "support/child_run.hpp"

namespace {

using quarvel::bench::round_trip;
using quarvel::bench::traced_peak;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 20;
constexpr const char* kTrivial = "1+1";
constexpr const char* kFib = "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); } fib(27)";

// The same script with a plain runtime: no memory or stack limit, no interrupt handler.
std::string evaluate_without_limits(const std::string& script) {
  JSRuntime* runtime = JS_NewRuntime();
  JS_SetMaxStackSize(runtime, 0);
  JSContext* context = JS_NewContext(runtime);
  JSValue value = JS_Eval(context, script.c_str(), script.size(), "eval_script", JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  const char* text = JS_ToCString(context, value);
  std::string out = text ? text : "exception";
  JS_FreeCString(context, text);
  JS_FreeValue(context, value);
  JS_FreeContext(context);
  JS_FreeRuntime(runtime);
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

double median_ms(const std::function<std::string()>& run, std::string& last) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    last = run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(times);
}

// The child and the floor in turns, so a busy machine slows both alike.
void compare_with_floor(const char* label, const std::string& exe, const std::string& script) {
  const std::vector<std::string> child_command{exe, "--quarvel-evaluate-js"}, floor_command{FLOOR_EXE};
  std::vector<double> child_ms, floor_ms;
  std::string child_line, floor_line;
  for (int i = 0; i < kRuns; ++i) {
    for (auto [command, times, line] : {std::tuple(&child_command, &child_ms, &child_line),
                                        std::tuple(&floor_command, &floor_ms, &floor_line)}) {
      const auto start = Clock::now();
      *line = round_trip(*command, script);
      times->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::vector<double> child_mib, floor_mib;
  for (int i = 0; i < 4; ++i) {
    child_mib.push_back(traced_peak(child_command, script).resident_mib);
    floor_mib.push_back(traced_peak(floor_command, script).resident_mib);
  }
  std::printf("%-8s child %8.2f ms %6.1f MiB | floor %8.2f ms %6.1f MiB | child/floor %5.2fx time %5.2fx memory  %s",
              label, median(child_ms), median(child_mib), median(floor_ms), median(floor_mib),
              median(child_ms) / median(floor_ms), median(child_mib) / median(floor_mib), child_line.c_str());
  if (floor_line != child_line) std::printf("         the floor answered %s", floor_line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = argc > 1 ? argv[1] : QUARVEL_EXE;
  std::printf("round trips of %s %s against %s\n", exe.c_str(), "--quarvel-evaluate-js", FLOOR_EXE);
  compare_with_floor("1+1", exe, kTrivial);
  compare_with_floor("fib(27)", exe, kFib);
  std::string last;
  const double fib_limited = median_ms([] { return quarvel::write_json(quarvel::evaluate_sandbox_input(kFib)); }, last);
  std::printf("in-process fib(27), sandbox limits: %8.2f ms  %s\n", fib_limited, last.c_str());
  const double fib_plain = median_ms([] { return evaluate_without_limits(kFib); }, last);
  std::printf("in-process fib(27), no limits:      %8.2f ms  %s\n", fib_plain, last.c_str());
  std::printf("cost of the limits on fib(27), in-process: %+.1f %%\n", 100.0 * (fib_limited - fib_plain) / fib_plain);
  return 0;
}
