#include "local_agent/workflow/workflow_runner.hpp"

#include <string>

#include "common/text.hpp"
#include "local_agent/workflow/workflow_engine.hpp"
#include "local_agent/workflow/workflow_input.hpp"
#include "local_agent/workflow/workflow_texts.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> failed(std::string_view text) { return fail(std::string(text)); }

std::string failure_line(std::string_view text) { return write_json(Json{{"error", std::string(text)}}) + "\n"; }

bool is_task_line(const Json& line) { return line.is_object() && line.contains("tasks"); }

// White space as the script's String.prototype.trim sees it (which differs from
// Unicode's White_Space in U+0085 and U+FEFF).
bool is_script_white_space(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
         c == 0xFEFF;
}

// For valid UTF-8.
bool is_blank_to_script(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!is_script_white_space(c)) return false;
    i += length;
  }
  return true;
}

bool is_text_within(const Json& value, std::size_t max_utf16_units) {
  return value.is_string() && utf16_length(value.get_ref<const std::string&>()) <= max_utf16_units;
}

// A task line as the workflow API writes it: {"tasks": [{"label", "prompt"}, ...]},
// at least one task, no more than four in the whole run, every prompt a text that is
// not blank and at most 8,000 units, every label a text of at most 100. The API's own
// bookkeeping lives in globals the body can change; this is what holds.
bool is_valid_task_line(const Json& line, std::size_t handed_out) {
  if (line.size() != 1) return false;
  const Json& tasks = line["tasks"];
  if (!tasks.is_array() || tasks.empty() || tasks.size() > kMaxWorkflowTasks - handed_out) return false;
  for (const Json& task : tasks) {
    if (!task.is_object() || task.size() != 2 || !task.contains("label") || !task.contains("prompt")) return false;
    const Json& prompt = task["prompt"];
    if (!is_text_within(prompt, 8'000) || is_blank_to_script(prompt.get_ref<const std::string&>())) return false;
    if (!is_text_within(task["label"], 100)) return false;
  }
  return true;
}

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
    if (is_task_line(*line)) {
      if (!is_valid_task_line(*line, handed_out_)) return failed(workflow_text::kNoSnapshot);
      handed_out_ += (*line)["tasks"].size();
    }
    if (auto written = write_line_(write_json(*line) + "\n"); !written) return fail(written.error());
    return line;
  }

  BufferedInput& input_;
  const LineWriter& write_line_;
  EngineWatchdog& watchdog_;
  WorkflowEngine engine_;
  std::size_t handed_out_ = 0;  // tasks written in task lines so far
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
