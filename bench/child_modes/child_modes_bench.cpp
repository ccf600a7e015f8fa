// Times the JavaScript sandbox child: spawn to result line for a trivial and a
// recursive script, beside the floor (a program that links only QuickJS and does the
// same round trip) with the ratio and each side's peak memory; then what the system call
// filter adds to a start (the floor under the sandbox child's filter beside its twin with the
// same C++ runtime and no filter, at most 1 ms), and what the PDF reader's confinement (its path
// rule and filter) adds to its start, on a page in Helvetica, on one in the standard CJK fonts
// whose tables it opens under the rule and on one with a form field whose value sends poppler to
// look for a system font (at most 1 ms); then the recursive script in-process with
// and without the engine limits. Medians of 20 runs (200 for the filters), the sides interleaved.
//   bench_child_modes [EXECUTABLE]    (default: the quarvel built beside it)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "local_agent/javascript/quickjs_api.hpp"
#include "local_agent/javascript/sandbox_evaluation.hpp"
#include "local_agent_files/pdf/pdf_reader_protocol.hpp"
#include "support/child_run.hpp"
#include "support/pdf_writer.hpp"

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

// Processor time comes in ticks of the kernel's clock: the mean of many starts, not the median.
double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double value : values) sum += value;
  return sum / static_cast<double>(values.size());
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

// Round trips of two commands in turns, so a busy machine slows both alike: the times of each
// and its last answer.
struct InTurns {
  std::vector<double> first_ms, second_ms;          // wall clock
  std::vector<double> first_cpu_ms, second_cpu_ms;  // the child's processor time, user and system
  std::string first_line, second_line;
};

double children_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}
InTurns in_turns(const std::vector<std::string>& first, const std::vector<std::string>& second,
                 const std::string& script, int runs) {
  InTurns turns;
  for (int i = 0; i < runs; ++i) {
    for (auto [command, times, cpu, line] :
         {std::tuple(&first, &turns.first_ms, &turns.first_cpu_ms, &turns.first_line),
          std::tuple(&second, &turns.second_ms, &turns.second_cpu_ms, &turns.second_line)}) {
      const double cpu_before = children_cpu_ms();
      const auto start = Clock::now();
      *line = round_trip(*command, script);
      times->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      cpu->push_back(children_cpu_ms() - cpu_before);
    }
  }
  return turns;
}

void compare_with_floor(const char* label, const std::string& exe, const std::string& script) {
  const std::vector<std::string> child_command{exe, "--quarvel-evaluate-js"}, floor_command{FLOOR_EXE};
  const InTurns turns = in_turns(child_command, floor_command, script, kRuns);
  std::vector<double> child_mib, floor_mib;
  for (int i = 0; i < 4; ++i) {
    child_mib.push_back(traced_peak(child_command, script).resident_mib);
    floor_mib.push_back(traced_peak(floor_command, script).resident_mib);
  }
  const double child_ms = median(turns.first_ms), floor_ms = median(turns.second_ms);
  std::printf("%-8s child %8.2f ms %6.1f MiB | floor %8.2f ms %6.1f MiB | child/floor %5.2fx time %5.2fx memory  %s",
              label, child_ms, median(child_mib), floor_ms, median(floor_mib), child_ms / floor_ms,
              median(child_mib) / median(floor_mib), turns.first_line.c_str());
  if (turns.second_line != turns.first_line) std::printf("         the floor answered %s", turns.second_line.c_str());
}

// The floor with and without the filter; false past the 1 ms the filter may add.
bool filter_cost_within_floor() {
  const InTurns turns = in_turns({UNCONFINED_FLOOR_EXE}, {CONFINED_FLOOR_EXE}, kTrivial, 200);
  const double plain_ms = median(turns.first_ms), confined_ms = median(turns.second_ms);
  const double added = confined_ms - plain_ms;
  std::printf("filter  C++ floor %8.2f ms | the same under the sandbox filter %8.2f ms | the filter adds %+.2f ms "
              "(floor 1 ms)%s\n",
              plain_ms, confined_ms, added, added <= 1.0 ? "" : "  MISSES ITS FLOOR");
  std::printf("        processor time of a start: %.2f ms without, %.2f ms with the filter (%+.2f ms)\n",
              mean(turns.first_cpu_ms), mean(turns.second_cpu_ms), mean(turns.second_cpu_ms) - mean(turns.first_cpu_ms));
  if (turns.second_line != turns.first_line) std::printf("         the confined floor answered %s", turns.second_line.c_str());
  return added <= 1.0 && turns.second_line == turns.first_line;
}

// The PDF reader's work with and without its confinement; false past the 1 ms it may add.
bool pdf_confinement_cost_within_floor(const char* label, const std::string& pdf) {
  const std::string request = quarvel::pdf_request_header(1, pdf.size()) + pdf;
  const InTurns turns = in_turns({PDF_READER_FLOOR_EXE}, {PDF_READER_FLOOR_EXE, "--confined"}, request, 200);
  const double plain_ms = median(turns.first_ms), confined_ms = median(turns.second_ms);
  const double added = confined_ms - plain_ms;
  std::printf("pdf     %-9s reader floor %7.2f ms | confined %7.2f ms | path rule and filter add %+.2f ms (floor 1 ms)%s\n",
              label, plain_ms, confined_ms, added, added <= 1.0 ? "" : "  MISSES ITS FLOOR");
  std::printf("        processor time of a start: %.2f ms without, %.2f ms with them (%+.2f ms)\n",
              mean(turns.first_cpu_ms), mean(turns.second_cpu_ms), mean(turns.second_cpu_ms) - mean(turns.first_cpu_ms));
  const bool same = turns.second_line == turns.first_line && turns.first_line.starts_with("{\"pages\":1,\"text\"");
  if (!same) std::printf("         plain answered %s         confined answered %s", turns.first_line.c_str(), turns.second_line.c_str());
  return added <= 1.0 && same;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string exe = argc > 1 ? argv[1] : QUARVEL_EXE;
  std::printf("round trips of %s %s against %s\n", exe.c_str(), "--quarvel-evaluate-js", FLOOR_EXE);
  compare_with_floor("1+1", exe, kTrivial);
  compare_with_floor("fib(27)", exe, kFib);
  const bool filter_fits = filter_cost_within_floor();
  using quarvel::test::StandardCjkFont;
  quarvel::test::PdfOptions cjk;
  cjk.standard_cjk_fonts = true;
  const bool pdf_plain_fits =
      pdf_confinement_cost_within_floor("Helvetica", quarvel::test::pdf_of({quarvel::test::helvetica_text(72, 720, 12, "one line")}));
  const bool pdf_cjk_fits = pdf_confinement_cost_within_floor(
      "CJK", quarvel::test::pdf_of({quarvel::test::standard_cjk_text(StandardCjkFont::song, 72, 720, 12, "增值税电子普通发票") +
                                    quarvel::test::standard_cjk_text(StandardCjkFont::mincho, 72, 700, 12, "請求書の合計金額")},
                                   cjk));
  // Poppler looks for a system font for the field's value: unconfined through fontconfig's
  // configuration and caches, confined finding none at once.
  quarvel::test::PdfOptions form;
  form.text_field_value = "张三";
  const bool pdf_form_fits = pdf_confinement_cost_within_floor(
      "form", quarvel::test::pdf_of({quarvel::test::helvetica_text(72, 720, 12, "Applicant form")}, form));
  std::string last;
  const double fib_limited = median_ms([] { return quarvel::write_json(quarvel::evaluate_sandbox_input(kFib)); }, last);
  std::printf("in-process fib(27), sandbox limits: %8.2f ms  %s\n", fib_limited, last.c_str());
  const double fib_plain = median_ms([] { return evaluate_without_limits(kFib); }, last);
  std::printf("in-process fib(27), no limits:      %8.2f ms  %s\n", fib_plain, last.c_str());
  std::printf("cost of the limits on fib(27), in-process: %+.1f %%\n", 100.0 * (fib_limited - fib_plain) / fib_plain);
  return filter_fits && pdf_plain_fits && pdf_cjk_fits && pdf_form_fits ? 0 : 1;
}
