/*
 * Runs a workflow script in a separate runner process and relays its task requests to sub-agents.
 * The checked arguments go out as the first line; after that each line from the runner is an
 * error, a final value or a list of tasks. Tasks go to the delegate, and the jobs' outputs go back
 * as one answer line, until the runner sends a value or an error. Each read and write waits at
 * most its own line limit or until the run's deadline, and the run's cancel is checked after every
 * wait.
 */
#include "local_agent/workflow/workflow_script.hpp"

#include <algorithm>
#include <utility>

#include "common/process/child_process.hpp"
#include "common/race.hpp"
#include "common/text.hpp"
#include "local_agent/run/run_texts.hpp"
#include "local_agent/workflow/workflow_input.hpp"

namespace quarvel {
namespace {

namespace text = workflow_script_text;

inline constexpr std::string_view kWorkflowSwitch = "--quarvel-workflow";

std::unexpected<std::string> refuse(std::string_view message) { return std::unexpected(std::string(message)); }

// A wait of the exchange that ended without its own result: the run's cancel and deadline
// come first, then the wait's own limit, then what the pipe reported.
std::unexpected<std::string> wait_failure(const StreamError& error, const RunSignal& run) {
  // The run's state is checked first, so a wait that ended because the run was cancelled or timed
  // out reports the run's text, not the pipe's.
  if (Status open = check_run_cancelled(run); !open) return std::unexpected(open.error());
  switch (error.kind) {
    case StreamErrorKind::timed_out:
      return refuse(text::kTimedOut);
    case StreamErrorKind::end_of_input:
    case StreamErrorKind::incomplete:
    case StreamErrorKind::too_long:
      return refuse(text::kIncomplete);
    // A cancelled or failed wait falls through to the stream's own message.
    case StreamErrorKind::cancelled:
    case StreamErrorKind::io_error:
      break;
  }
  return std::unexpected(error.message);
}

// {"args","script"} written compactly: the runner's first line without its line feed.
Result<std::string> workflow_input(const Json& arguments) {
  // These are the same checks parse_workflow_input makes in the runner, applied here so a bad
  // script is refused before any process starts.
  if (!arguments.is_object()) return refuse(text::kScriptInvalid);
  const auto script = arguments.find("script");
  if (script == arguments.end() || !script->is_string()) return refuse(text::kScriptInvalid);
  const auto& body = script->get_ref<const std::string&>();
  if (body.size() > kMaxWorkflowScriptBytes || trim_white_space(body).empty()) return refuse(text::kScriptInvalid);
  const auto args = arguments.find("args");
  // The line is rebuilt compactly from args and script, so the size limit measures the serialized
  // value, not the model's spacing.
  std::string input = write_json(Json{{"args", args == arguments.end() ? Json(nullptr) : *args}, {"script", *script}});
  if (input.size() > kMaxWorkflowInputBytes) return refuse(text::kInputTooLarge);
  return input;
}

std::string summary_text(std::size_t delegated) {
  return "工作流已完成，共 " + std::to_string(delegated) + " 项子任务";
}

// One job record per task of the last line: the sub-agent's final text when it completed.
Result<Json> answer_of(const Json& reply) {
  if (!reply.is_object()) return refuse(text::kNoReceipt);
  const auto jobs = reply.find("jobs");
  if (jobs == reply.end() || !jobs->is_array()) return refuse(text::kNoReceipt);
  Json answer = Json::array();
  for (const Json& job : *jobs) {
    // Example: jobs [{"status":"completed","output":"a"},{"status":"failed"}] give ["a",null];
    // each job keeps its place, so the count that resume checks still matches.
    const bool completed = job.is_object() && job.value("status", Json()) == "completed";
    const auto output = completed ? job.find("output") : job.end();
    answer.push_back(completed && output != job.end() ? *output : Json(nullptr));
  }
  return answer;
}

}  // namespace

Result<Json> run_workflow_script(const Json& arguments, const RunSignal& run,
                                 const std::shared_ptr<WorkflowDelegate>& delegate, const WorkflowProgram& program) {
  Result<std::string> input = workflow_input(arguments);
  if (!input) return std::unexpected(input.error());
  if (Status open = check_run_cancelled(run); !open) return std::unexpected(open.error());

  Result<WorkflowProgram> chosen = resolve_mode_child(program, kWorkflowSwitch);
  if (!chosen) return std::unexpected(chosen.error());

  Result<ChildProcess> runner = spawn(mode_child_spec(*chosen));
  // A runner that cannot start is reported with a fixed text, not the spawn error.
  if (!runner) return refuse(text::kCannotStart);

  // Each wait on the runner lasts its own limit, or until the run's deadline when that
  // comes first.
  const auto wait_until = [&run] {
    return std::min(std::chrono::steady_clock::now() + kWorkflowLineWait, race_deadline(run));
  };

  input->push_back('\n');
  if (auto written = runner->write_all(*input, wait_until(), run.cancel); !written) {
    return wait_failure(written.error(), run);
  }

  std::size_t delegated = 0;
  for (;;) {
    auto read = runner->read_line(kMaxWorkflowLineBytes - 1, wait_until(), run.cancel);
    if (!read) return wait_failure(read.error(), run);
    // Cancellation is checked again after a read that succeeded, so a line that arrived just as
    // the run stopped is not acted on.
    if (Status open = check_run_cancelled(run); !open) return std::unexpected(open.error());
    if (!is_valid_utf8(*read)) return refuse(text::kNotUtf8);
    Result<Json> line = parse_json(*read);
    if (!line) return refuse(text::kInvalidLine);

    if (line->is_object()) {
      if (const auto error = line->find("error"); error != line->end() && error->is_string()) {
        return fail(std::string(prefix_chars(error->get_ref<const std::string&>(), kMaxWorkflowErrorChars)));
      }
      // A value line is the body's outcome: its progress becomes entries, and the summary counts
      // every task delegated over all steps.
      if (const auto value = line->find("value"); value != line->end()) {
        const auto progress = line->find("progress");
        return Json{{"entries", progress == line->end() ? Json(nullptr) : *progress},
                    {"summary", summary_text(delegated)},
                    {"value", *value}};
      }
    }
    const auto tasks = line->is_object() ? line->find("tasks") : line->end();
    if (!line->is_object() || tasks == line->end() || !tasks->is_array()) return refuse(text::kNoTasks);
    // The count adds up across steps and is kept here, so the limit holds even if the body reset
    // the API's own counter. Example: three tasks, then two more, make five, which is refused when
    // above kMaxWorkflowDelegations. An empty task list is refused too.
    delegated += tasks->size();
    if (tasks->empty() || delegated > kMaxWorkflowDelegations) return refuse(text::kOverTaskLimit);

    // The sub-agents are the slow part: their wait is the run's alone. When the run ends
    // first the delegation is left to see that itself, and the runner dies with the handle.
    auto raced = race_blocking(run.cancel, race_deadline(run), ClosedCancel::drops_out,
                               [delegate, request = std::move(*line), run] { return delegate->delegate_tasks(request, run); });
    if (raced.outcome == RaceOutcome::cancelled) return refuse(run_text::kStopped);
    if (raced.outcome == RaceOutcome::deadline_passed) return refuse(run_text::kTimedOut);
    // Any other outcome carries the delegate's own result.
    Result<Json>& reply = *raced.value;
    if (!reply) return std::unexpected(reply.error());
    Result<Json> answer = answer_of(*reply);
    if (!answer) return std::unexpected(answer.error());

    // The answer line is the bare array, which the runner hands as data to the body's resume.
    std::string answer_line = write_json(*answer);
    answer_line.push_back('\n');
    if (auto written = runner->write_all(answer_line, wait_until(), run.cancel); !written) {
      return wait_failure(written.error(), run);
    }
  }
}

}  // namespace quarvel
