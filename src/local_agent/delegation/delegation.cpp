/*
 * Handles the turn's delegation and job tools. delegate_task checks every argument, the task count
 * and the model-call budget before any job starts. start_task then reserves the job's request ids,
 * stores its "running" row and registry handle under the registry and database locks, and spawns
 * its thread. A workflow then waits on each started job through job_tool's job_output path.
 * job_tool answers from the stored row, and for a running job it may request the cancel, then
 * waits on the done signal, the turn's cancel and the deadline before reading the row again.
 */
#include "local_agent/delegation/delegation.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/ids.hpp"
#include "common/json_members.hpp"
#include "common/text.hpp"
#include "local_agent/delegation/delegated_job.hpp"
#include "local_agent/delegation/delegation_texts.hpp"
#include "local_agent/delegation/job_registry.hpp"
#include "local_agent/delegation/subagent.hpp"
#include "local_agent/run/run_texts.hpp"
#include "local_agent_store/jobs.hpp"
#include "local_agent_store/turns.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> refuse(std::string_view text) { return fail(std::string(text)); }

// A job as job_output, job_kill and interrupt_agent answer it.
Json job_reply(const JobRow& job) {
  return Json{{"id", job.id}, {"label", job.label}, {"output", job.result}, {"status", job.status}, {"summary", job.label}};
}

// Loads the row again, so the reply shows whatever the job's task has stored by now.
Result<Json> reread(AccountStore& store, std::string_view workspace_id, std::string_view chat_id, std::string_view id) {
  auto job = load_job(*store.connection, workspace_id, chat_id, id);
  if (!job) return fail(std::move(job.error()));
  return job_reply(*job);
}

// Waits for the job's done signal, or the turn's end or deadline.
Result<Json> wait_for_job(AccountStore& store, std::string_view workspace_id, std::string_view chat_id,
                          std::string_view id, const std::stop_token& done, const RunSignal& run) {
  // A turn that is already cancelled fails here with its own error, before any signal is looked
  // at.
  if (auto go_on = check_run_cancelled(run); !go_on) return fail(std::move(go_on.error()));
  for (;;) {
    // Done is tested first, so a job that finished just as the turn stopped still answers with its
    // stored row.
    if (signal_set_or_closed(done)) return reread(store, workspace_id, chat_id, id);
    if (signal_set_or_closed(run.cancel)) return refuse(run_text::kStopped);
    // The deadline is read on the run's clock, while the wait below runs on steady_clock. So each
    // wait is capped at kJobRaceCheck from now: a closed signal wakes nobody, and a deadline on a
    // test clock is noticed within about 200 ms.
    if (run.clock->monotonic_now() >= run.deadline) return refuse(run_text::kTimedOut);
    wait_for_any({done, run.cancel},
                 std::min(race_deadline(run), std::chrono::steady_clock::now() + kJobRaceCheck));
  }
}

// One task that passed the checks, made into a running job.
Result<Json> start_task(const DelegationContext& context, DelegationTool tool, const Json& task, std::string text,
                        std::uint32_t& counter, const RunSignal& run) {
  std::optional<JobRow> earlier;
  std::string id;
  std::string label;
  // A follow-up reuses the earlier job's id and label and carries its row into the messages. Only
  // a "completed" job takes one.
  if (tool == DelegationTool::send_message) {
    auto asked = require_text_arg(task, "agent_id", kMaxJobIdChars);
    if (!asked) return fail(std::move(asked.error()));
    auto job = load_job(*context.store->connection, context.workspace_id, context.chat_id, *asked);
    if (!job) return fail(std::move(job.error()));
    if (job->status != "completed") return refuse(delegation_text::kOnlyCompleted);
    id = job->id;
    label = prefix_chars(job->label, kMaxLabelChars);
    earlier = std::move(*job);
  } else {
    // A new job gets a fresh id, and its label comes from "label" or else the task text. Either
    // way the label is cut to kMaxLabelChars.
    id = new_uuid_text();
    const std::string* given = text_member(task, "label");
    label = prefix_chars(given != nullptr ? *given : text, kMaxLabelChars);
  }

  SpawnedJob job{.subagent = {.context = context,
                              .messages = subagent_messages(context, tool, earlier, text),
                              .request_ids = {}},
                 .id = id,
                 .turn = run,
                 .cancel = {},
                 .done = {}};
  // Reserves one request id per model call at counter, counter+1, counter+2; for example counter 6
  // gives 6, 7, 8. Any failure returns before the counter moves.
  for (std::uint32_t i = 0; i < kJobModelCalls; ++i) {
    auto reserved = record_model_call(*context.store->connection, context.workspace_id, context.chat_id,
                                      context.turn_id, counter + i);
    if (!reserved) return fail(std::move(reserved.error()));
    job.subagent.request_ids[i] = std::move(*reserved);
  }

  // The source goes into the registry handle so the job tools can send the cancel, and the token
  // goes to the job's task.
  std::stop_source cancel;
  job.cancel = cancel.get_token();
  {
    // Registry before database, as everywhere. The row and the handle change under the registry
    // lock, so a job tool that reads the row as "running" and then takes the registry lock finds
    // the handle. insert_or_assign replaces the handle of a follow-up, which keeps the same id.
    auto registry = job_registry().lock();
    if (!registry) return fail(std::move(registry.error()));
    auto db = context.store->connection->lock();
    if (!db) return fail(std::move(db.error()));
    auto started = start_job(**db, JobStart{.workspace_id = context.workspace_id,
                                            .chat_id = context.chat_id,
                                            .id = id,
                                            .label = label,
                                            .prompt = text,
                                            .now_ms = now_unix_ms(),
                                            .follow_up = earlier.has_value()});
    if (!started) return fail(std::move(started.error()));
    (*registry)->insert_or_assign(id, JobHandle{cancel, job.done.get_token()});
  }
  // The ids are the job's once its row exists, whether or not its thread starts.
  counter += kJobModelCalls;
  // A thread that cannot start has already ended the job as "failed". The error comes back here,
  // with the counter already advanced.
  if (auto spawned = spawn_delegated_job(std::move(job)); !spawned) return fail(std::move(spawned.error()));
  // The id is given under all three keys, so either job tool's argument name can take it.
  return Json{{"agent_id", id}, {"id", id}, {"job_id", id}, {"status", "running"}, {"summary", label}};
}

}  // namespace

Result<std::string> require_text_arg(const Json& arguments, std::string_view key, std::size_t max_chars) {
  const std::string* value = text_member(arguments, key);
  // A missing or non-string member counts as blank. Length is the character count of the trimmed
  // text, not its bytes.
  const std::string_view trimmed = value != nullptr ? trim_white_space(*value) : std::string_view();
  if (trimmed.empty() || count_chars(trimmed) > max_chars) {
    std::string text(delegation_text::kFieldLead);
    text += key;
    text += delegation_text::kFieldTail;
    return fail(std::move(text));
  }
  return std::string(trimmed);
}

Result<Json> delegate_task(const DelegationContext& context, DelegationTool tool, const Json& arguments,
                           std::uint32_t& counter, const RunSignal& run, std::uint32_t budget) {
  std::vector<const Json*> tasks;
  if (tool == DelegationTool::workflow) {
    const Json& given = member_or_null(arguments, "tasks");
    // Only a workflow reads "tasks", which must be an array of 1 to kMaxWorkflowTasks. Any other
    // tool treats the arguments as its one task.
    if (!given.is_array() || given.empty() || given.size() > kMaxWorkflowTasks) return refuse(delegation_text::kTaskCount);
    for (const Json& task : given) tasks.push_back(&task);
  } else {
    tasks.push_back(&arguments);
  }
  // The jobs must leave the turn at least one call. With budget 48 and three tasks, counter 38
  // gives 47 and passes, while counter 39 gives 48 and is refused.
  if (kJobModelCalls * tasks.size() + counter >= budget) return refuse(delegation_text::kBudget);

  // A send_message task's text is "message"; every other tool's is "prompt".
  const std::string_view text_key = tool == DelegationTool::send_message ? "message" : "prompt";
  std::vector<std::string> texts;
  // All texts are checked before any job starts, so one bad task in a workflow starts none.
  for (const Json* task : tasks) {
    auto text = require_text_arg(*task, text_key, kMaxTaskChars);
    if (!text) return fail(std::move(text.error()));
    texts.push_back(std::move(*text));
  }

  Json entries = Json::array();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto started = start_task(context, tool, *tasks[i], std::move(texts[i]), counter, run);
    // A single-task tool answers with its one result, error or not.
    if (tool != DelegationTool::workflow) return started;
    // In a workflow a failed start becomes a "failed" entry and the other tasks still start.
    entries.push_back(started ? std::move(*started) : Json{{"error", std::move(started.error())}, {"status", "failed"}});
  }
  for (Json& entry : entries) {
    // Only started entries carry "job_id". Each is passed as job_output's arguments without
    // "block", so the waits run one after another. One failed wait (turn stopped or timed out)
    // fails the whole call.
    if (text_member(entry, "job_id") == nullptr) continue;
    auto finished = job_tool(*context.store, context.workspace_id, context.chat_id, JobTool::job_output, entry, run);
    if (!finished) return fail(std::move(finished.error()));
    entry = std::move(*finished);
  }
  const std::size_t count = entries.size();
  return Json{{"jobs", std::move(entries)}, {"summary", "已汇总 " + std::to_string(count) + " 项子任务状态"}};
}

Result<Json> job_tool(AccountStore& store, std::string_view workspace_id, std::string_view chat_id, JobTool tool,
                      const Json& arguments, const RunSignal& run) {
  if (tool == JobTool::list_agents || tool == JobTool::job_list) {
    // The two list tools need no id.
    return list_jobs(*store.connection, workspace_id, chat_id);
  }
  // interrupt_agent names its job by "agent_id"; the other tools use "job_id".
  auto id = require_text_arg(arguments, tool == JobTool::interrupt_agent ? "agent_id" : "job_id", kMaxJobIdChars);
  if (!id) return fail(std::move(id.error()));
  auto job = load_job(*store.connection, workspace_id, chat_id, *id);
  if (!job) return fail(std::move(job.error()));
  // A job that is no longer running is answered from its row at once, even for job_kill.
  if (job->status != "running") return job_reply(*job);

  std::optional<JobHandle> handle;
  {
    auto registry = job_registry().lock();
    if (!registry) return fail(std::move(registry.error()));
    if (auto found = (*registry)->find(*id); found != (*registry)->end()) handle = found->second;
  }
  // No handle means the task has already stored its final status, so the row is read again.
  if (!handle) return reread(store, workspace_id, chat_id, *id);
  // The kill tools send the cancel and then wait for the done signal like job_output.
  if (tool == JobTool::job_kill || tool == JobTool::interrupt_agent) handle->cancel.request_stop();
  if (tool == JobTool::job_output) {
    const Json& block = member_or_null(arguments, "block");
    // Only an explicit false skips the wait; a missing or non-boolean "block" waits.
    if (block.is_boolean() && !block.get<bool>()) return reread(store, workspace_id, chat_id, *id);
  }
  return wait_for_job(store, workspace_id, chat_id, *id, handle->done, run);
}

}  // namespace quarvel
