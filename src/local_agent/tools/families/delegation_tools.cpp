// Delegation: workflows, the read-only sub-agents and their jobs (local_agent/delegation).
// A workflow whose arguments carry "script" runs in the workflow runner, even beside "tasks",
// and the runner's batches of agent() calls become jobs the same way as "tasks".
#include <array>
#include <mutex>
#include <utility>

#include "auth/require_session.hpp"
#include "common/json_members.hpp"
#include "local_agent/delegation/delegation.hpp"
#include "local_agent/tools/folder_tool_tasks.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_families.hpp"
#include "local_agent/tools/tool_table.hpp"
#include "local_agent/workflow/workflow_script.hpp"

namespace quarvel {
namespace {

constexpr ToolFamily kFamily = ToolFamily::kDelegation;

// A task item's schema: prompt of at most 8,000 characters and label of at most 100. subagent and
// subagent_fork use it as their whole parameter set, with only prompt required.
Json task_item() {
  return Json{{"prompt", {{"type", "string"}, {"maxLength", 8000}}}, {"label", {{"type", "string"}, {"maxLength", 100}}}};
}

Json workflow_definition(const ToolOffer&) {
  // No member is required. Whether the call runs a script or tasks depends only on whether script
  // is present; tasks holds 1 to 4 objects with no extra members.
  return build_tool_definition(
      "workflow",
      "用户要求并行核对时提供 tasks 或 JavaScript 函数体 script。script 可用 await agent(prompt,{label}), parallel(thunks), "
      "pipeline(items,...stages), phase(title), args，最后 return JSON。最多四个只读子任务；没有终端、网络或模块 API。",
      Json{{"script", {{"type", "string"}}},
           {"args", {{"type", "object"}, {"additionalProperties", true}}},
           {"tasks",
            {{"type", "array"},
             {"minItems", 1},
             {"maxItems", 4},
             {"items",
              {{"type", "object"}, {"properties", task_item()}, {"required", Json::array({"prompt"})}, {"additionalProperties", false}}}}}},
      {});
}
Json subagent_definition(const ToolOffer&) {
  return build_tool_definition(
      "subagent", "委派可独立进行的资料分析或核对任务，返回子任务 ID。子智能体可读取本轮授权的附件和工作区；汇总前用 job_output 取得结果。",
      task_item(), {"prompt"});
}
Json subagent_fork_definition(const ToolOffer&) {
  return build_tool_definition("subagent_fork", "带当前对话近期文字上下文委派独立的只读子任务。", task_item(), {"prompt"});
}
Json list_agents_definition(const ToolOffer&) {
  // Takes no arguments; job_list below has the same empty parameter object.
  return build_tool_definition("list_agents", "列出当前会话的子智能体及其状态。", Json::object(), {});
}
Json send_message_definition(const ToolOffer&) {
  return build_tool_definition("send_message", "向当前会话已有的、已完成的子智能体继续提问。",
                               Json{{"agent_id", {{"type", "string"}}}, {"message", {{"type", "string"}}}},
                               {"agent_id", "message"});
}
Json interrupt_agent_definition(const ToolOffer&) {
  return build_tool_definition("interrupt_agent", "停止指定的当前会话子智能体。", Json{{"agent_id", {{"type", "string"}}}},
                               {"agent_id"});
}
Json job_list_definition(const ToolOffer&) {
  return build_tool_definition("job_list", "列出当前会话后台作业。", Json::object(), {});
}
Json job_output_definition(const ToolOffer&) {
  // Only job_id is required; block is an optional boolean.
  return build_tool_definition("job_output", "读取后台作业的结果。block 默认为 true，等待正在运行的作业。",
                               Json{{"job_id", {{"type", "string"}}}, {"block", {{"type", "boolean"}}}}, {"job_id"});
}
Json job_kill_definition(const ToolOffer&) {
  return build_tool_definition("job_kill", "取消当前会话的指定后台作业。", Json{{"job_id", {{"type", "string"}}}},
                               {"job_id"});
}

// The sub-agent's side of the tool table: the entries it may call, in the catalogue's order.
Json subagent_definitions(const std::optional<SubagentFolders>& folders) {
  // user_turn is false, so an entry's offered test sees the sub-agent's side. The folder counts
  // are filled in only when folders are given.
  ToolOffer offer{.folders = std::nullopt, .user_turn = false};
  if (folders) offer.folders = ProjectFolders{folders->projects, folders->all_projects};
  Json definitions = Json::array();
  for (const ToolEntry& tool : tool_table()) {
    // An entry is listed only when it is built and marked subagent_reads. Folder entries also need
    // folders, and an offered test, when one is present, must accept this offer.
    if (!tool.built || !tool.subagent_reads) continue;
    if (tool.family == ToolFamily::kFolder && !folders) continue;
    if (tool.offered != nullptr && !tool.offered(offer)) continue;
    // Each definition is built from this offer, so folder schemas reflect the sub-agent's project
    // count and mode.
    definitions.push_back(tool.definition(offer));
  }
  return definitions;
}
SubagentRead subagent_read_kind(std::string_view name) {
  const ToolEntry* tool = find_tool(name);
  // Unknown names and entries without subagent_reads are refused. The rest split by family: folder
  // entries are folder reads, and all others are attachment reads.
  if (tool == nullptr || !tool->subagent_reads) return SubagentRead::refused;
  return tool->family == ToolFamily::kFolder ? SubagentRead::folder : SubagentRead::attachment;
}

// The turn's side: a fresh session check and the chat's project scope taken now.
Result<DelegationContext> delegation_context(const ToolExecution& call, bool fork) {
  // A fresh session check, then a store from require_session. The chat's project scope is read
  // from that store's connection at this point and is not taken from call.project_scope.
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  auto store = require_session(*call.auth, call.access_id);
  if (!store) return fail(std::move(store.error()));
  auto scope = chat_project_scope(*(*store)->connection, call.workspace_id, call.chat_id);
  if (!scope) return fail(std::move(scope.error()));
  return DelegationContext{
      .harness = call.harness,
      .auth = call.auth,
      .store = std::move(*store),
      .access_id = std::string(call.access_id),
      .workspace_id = std::string(call.workspace_id),
      .chat_id = std::string(call.chat_id),
      .turn_id = std::string(call.turn_id),
      .settings = call.settings,
      .readable_file_ids = call.visible_file_ids,
      .parent_excerpt = fork && call.parent_excerpt != nullptr ? *call.parent_excerpt : Json::array(),
      .project_scope = std::move(*scope),
      .tools = subagent_tools(),
      .finish = {}};
}

// Delegation needs both a model-call counter and auth; without either one, every delegating tool
// gives the not-in-this-build answer.
bool delegates(const ToolExecution& call) { return call.model_calls != nullptr && call.auth != nullptr; }

Result<Json> delegate(const ToolExecution& call, DelegationTool tool) {
  if (!delegates(call)) return answer_not_in_this_build(call);
  // Only subagent_fork asks for the parent excerpt.
  auto context = delegation_context(call, tool == DelegationTool::subagent_fork);
  if (!context) return fail(std::move(context.error()));
  // The turn's own model-call counter goes to delegate_task through *call.model_calls, together
  // with the run signal.
  return delegate_task(*context, tool, call.arguments, *call.model_calls, call.run);
}

// A script's batches of agent() calls, run as "workflow" tasks. The runner may abandon a batch
// when the turn ends, so the batches count their model calls here and the turn takes the
// count back when the script has returned.
class ScriptJobs final : public WorkflowDelegate {
 public:
  // Starts from the turn's count at the moment the script starts, so the batches keep adding to
  // the same total.
  ScriptJobs(DelegationContext context, std::uint32_t model_calls)
      : context_(std::move(context)), model_calls_(model_calls) {}

  Result<Json> delegate_tasks(const Json& line, const RunSignal& run) override {
    // The lock lets only one batch run delegate_task on this context at a time, and it covers each
    // update that call makes to model_calls_.
    std::lock_guard lock(mutex_);
    return delegate_task(context_, DelegationTool::workflow, line, model_calls_, run);
  }
  // Read under the same lock, so the count is never taken while a batch is updating it.
  std::uint32_t model_calls() {
    std::lock_guard lock(mutex_);
    return model_calls_;
  }

 private:
  // Fixed for the object's life; each batch delegates with this same context.
  const DelegationContext context_;
  std::mutex mutex_;
  std::uint32_t model_calls_;  // guarded by mutex_
};

Result<Json> workflow(const ToolExecution& call) {
  // Without a script member the call goes down the tasks path. When script is present, this branch
  // handles it whatever tasks holds.
  if (find_member(call.arguments, "script") == nullptr) return delegate(call, DelegationTool::workflow);
  if (!delegates(call)) return answer_not_in_this_build(call);
  auto context = delegation_context(call, false);
  if (!context) return fail(std::move(context.error()));
  // Shared ownership lets the runner keep the jobs object for as long as it holds it, independent
  // of this frame.
  auto jobs = std::make_shared<ScriptJobs>(std::move(*context), *call.model_calls);
  auto ran = run_workflow_script(call.arguments, call.run, jobs);
  *call.model_calls = std::max(*call.model_calls, jobs->model_calls());
  // The script's result, success or error, is returned only after the count has been taken back.
  return ran;
}

Result<Json> subagent(const ToolExecution& call) { return delegate(call, DelegationTool::subagent); }
Result<Json> subagent_fork(const ToolExecution& call) { return delegate(call, DelegationTool::subagent_fork); }
Result<Json> send_message(const ToolExecution& call) { return delegate(call, DelegationTool::send_message); }

Result<Json> on_jobs(const ToolExecution& call, JobTool tool) {
  // Job tools recheck the session and then need the turn's store, but not auth or a model-call
  // counter.
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  if (call.store == nullptr) return answer_not_in_this_build(call);
  // Each job tool works on the turn's workspace and chat, with the run signal passed along.
  return job_tool(*call.store, call.workspace_id, call.chat_id, tool, call.arguments, call.run);
}
Result<Json> list_agents(const ToolExecution& call) { return on_jobs(call, JobTool::list_agents); }
Result<Json> interrupt_agent(const ToolExecution& call) { return on_jobs(call, JobTool::interrupt_agent); }
Result<Json> job_list(const ToolExecution& call) { return on_jobs(call, JobTool::job_list); }
Result<Json> job_output(const ToolExecution& call) { return on_jobs(call, JobTool::job_output); }
Result<Json> job_kill(const ToolExecution& call) { return on_jobs(call, JobTool::job_kill); }

// Only workflow and job_output note local use; none of these entries is marked local or
// state-changing, and none has a summary.
constexpr std::array kTools = {
    ToolEntry{.name = "workflow",
              .family = kFamily,
              .built = true,
              .definition = workflow_definition,
              .note = note_local_use,
              .run = workflow},
    ToolEntry{.name = "subagent", .family = kFamily, .built = true, .definition = subagent_definition, .run = subagent},
    ToolEntry{.name = "subagent_fork",
              .family = kFamily,
              .built = true,
              .definition = subagent_fork_definition,
              .run = subagent_fork},
    ToolEntry{
        .name = "list_agents", .family = kFamily, .built = true, .definition = list_agents_definition, .run = list_agents},
    ToolEntry{.name = "send_message",
              .family = kFamily,
              .built = true,
              .definition = send_message_definition,
              .run = send_message},
    ToolEntry{.name = "interrupt_agent",
              .family = kFamily,
              .built = true,
              .definition = interrupt_agent_definition,
              .run = interrupt_agent},
    ToolEntry{.name = "job_list", .family = kFamily, .built = true, .definition = job_list_definition, .run = job_list},
    ToolEntry{.name = "job_output",
              .family = kFamily,
              .built = true,
              .definition = job_output_definition,
              .note = note_local_use,
              .run = job_output},
    ToolEntry{.name = "job_kill", .family = kFamily, .built = true, .definition = job_kill_definition, .run = job_kill},
};

}  // namespace

// Gives all nine delegation entries in catalogue order.
std::span<const ToolEntry> delegation_tools() { return kTools; }

SubagentTools subagent_tools() {
  // Gives the callbacks a delegation context hands to sub-agents: the definitions list, the
  // read-kind lookup and the sub-agent folder task.
  return SubagentTools{
      .definitions = subagent_definitions, .read_kind = subagent_read_kind, .folder = subagent_folder_task};
}

}  // namespace quarvel
