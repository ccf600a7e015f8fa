#include "local_agent/workflow/workflow_runner.hpp"

#include <string>

#include "local_agent/workflow/workflow_engine.hpp"
#include "local_agent/workflow/workflow_input.hpp"
#include "local_agent/workflow/workflow_texts.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> failed(std::string_view text) { return fail(std::string(text)); }

std::string failure_line(std::string_view text) { return write_json(Json{{"error", std::string(text)}}) + "\n"; }

bool is_task_line(const Json& line) { return line.is_object() && line.contains("tasks"); }

// What an engine entry leads to when it does not end in time: the text the runner
// reports after an interruption, and the one for work that ended past the deadline.
struct LateTexts {
  std::string_view interrupted;
  std::string_view overran;
};

class Run {
 public:
  Run(BufferedInput& input, const LineWriter& write_line, EngineWatchdog& watchdog)
      : input_(input), write_line_(write_line), watchdog_(watchdog) {}

  Status run();

 private:
  // Runs one engine entry under the watchdog. Nothing else happens while it is armed,
  // so only one side ever writes.
  template <class Work>
  auto watched(LateTexts late, Work work) {
    watchdog_.arm(engine_.deadline(), [this, late] {
      (void)write_line_(failure_line(engine_.interrupted() ? late.interrupted : late.overran));
      return 0;
    });
    auto result = work();
    watchdog_.disarm();
    return result;
  }

  // One step: run the jobs, take the snapshot and write it. The written value.
  Result<Json> run_step() {
    if (auto restarted = engine_.restart_deadline(); !restarted) return fail(restarted.error());
    const auto jobs = watched({workflow_text::kJobFailed, workflow_text::kStepTimedOut},
                              [&] { return engine_.run_pending_jobs(); });
    switch (jobs) {
      case JobsOutcome::drained:
        break;
      case JobsOutcome::job_failed:
        return failed(workflow_text::kJobFailed);
      case JobsOutcome::past_deadline:
        return failed(workflow_text::kStepTimedOut);
    }
    auto text = watched({workflow_text::kNoSnapshot, workflow_text::kNoSnapshot},
                        [&] { return engine_.workflow_snapshot(); });
    if (!text) return failed(workflow_text::kNoSnapshot);
    if (text->size() >= kMaxChildLineBytes) return failed(workflow_text::kOutputTooLarge);
    auto line = parse_json(*text);
    if (!line) return fail(line.error());
    // A task line goes out as the snapshot wrote it: the body can change every global the
    // API keeps its count in, so the parent's count and checks are the ones that hold.
    if (auto written = write_line_(write_json(*line) + "\n"); !written) return fail(written.error());
    return line;
  }

  BufferedInput& input_;
  const LineWriter& write_line_;
  EngineWatchdog& watchdog_;
  WorkflowEngine engine_;
};

Status Run::run() {
  auto first = read_child_line(input_);
  if (!first) return fail(first.error());
  auto workflow = parse_workflow_input(*first);
  if (!workflow) return fail(workflow.error());

  if (auto started = engine_.start(); !started) return started;
  const std::string source = assemble_workflow_source(*workflow);
  const bool evaluated = watched({workflow_text::kSourceFailed, workflow_text::kSourceFailed},
                                 [&] { return engine_.evaluate(source); });
  if (!evaluated) return failed(workflow_text::kSourceFailed);

  for (int step = 0;; ++step) {
    if (step >= kMaxWorkflowSteps) return failed(workflow_text::kTooManySteps);
    auto line = run_step();
    if (!line) return fail(line.error());
    if (!is_task_line(*line)) return {};
    auto answer = read_child_line(input_);
    if (!answer) return fail(answer.error());
    if (auto restarted = engine_.restart_deadline(); !restarted) return restarted;
    const bool resumed = watched({workflow_text::kCannotResume, workflow_text::kCannotResume},
                                 [&] { return engine_.resume(*answer); });
    if (!resumed) return failed(workflow_text::kCannotResume);
  }
}

}  // namespace

Status run_workflow(BufferedInput& input, const LineWriter& write_line, EngineWatchdog& watchdog) {
  return Run(input, write_line, watchdog).run();
}

}  // namespace quarvel
