#include "local_agent/workflow/workflow_runner.hpp"

#include <string>

#include "local_agent/workflow/workflow_engine.hpp"
#include "local_agent/workflow/workflow_input.hpp"
#include "local_agent/workflow/workflow_texts.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> failed(std::string_view text) { return fail(std::string(text)); }

bool is_task_line(const Json& line) { return line.is_object() && line.contains("tasks"); }

// One step: run the jobs, take the snapshot and write it. The written value.
Result<Json> run_step(WorkflowEngine& engine, const LineWriter& write_line) {
  if (auto restarted = engine.restart_deadline(); !restarted) return fail(restarted.error());
  switch (engine.run_pending_jobs()) {
    case JobsOutcome::drained:
      break;
    case JobsOutcome::job_failed:
      return failed(workflow_text::kJobFailed);
    case JobsOutcome::past_deadline:
      return failed(workflow_text::kStepTimedOut);
  }
  auto text = engine.workflow_snapshot();
  if (!text) return failed(workflow_text::kNoSnapshot);
  if (text->size() >= kMaxChildLineBytes) return failed(workflow_text::kOutputTooLarge);
  auto line = parse_json(*text);
  if (!line) return fail(line.error());
  if (auto written = write_line(write_json(*line) + "\n"); !written) return fail(written.error());
  return line;
}

}  // namespace

Status run_workflow(BufferedInput& input, const LineWriter& write_line) {
  auto first = read_child_line(input);
  if (!first) return fail(first.error());
  auto workflow = parse_workflow_input(*first);
  if (!workflow) return fail(workflow.error());

  WorkflowEngine engine;
  if (auto started = engine.start(); !started) return started;
  if (!engine.evaluate(assemble_workflow_source(*workflow))) return failed(workflow_text::kSourceFailed);

  for (int step = 0;; ++step) {
    if (step >= kMaxWorkflowSteps) return failed(workflow_text::kTooManySteps);
    auto line = run_step(engine, write_line);
    if (!line) return fail(line.error());
    if (!is_task_line(*line)) return {};
    auto answer = read_child_line(input);
    if (!answer) return fail(answer.error());
    if (auto restarted = engine.restart_deadline(); !restarted) return restarted;
    if (!engine.resume(*answer)) return failed(workflow_text::kCannotResume);
  }
}

}  // namespace quarvel
