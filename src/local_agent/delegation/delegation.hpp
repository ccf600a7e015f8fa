#pragma once
// Delegation: the agent of a turn hands reading work to read-only sub-agents, each a job of
// the chat (a row of local_agent_jobs, a handle in the job registry and a task of its own
// that runs the sub-agent in a harness of its own). A job belongs to the turn that made it:
// it takes three of the turn's model calls, stops when the turn is cancelled or ends, and
// fails at the turn's deadline.
//
// Thread: the calls here block the calling thread (the turn's tool call); each job runs on a
// thread of its own that nobody joins.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent_folder/project_scope.hpp"
#include "local_agent_store/turn_settings.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// A turn's model calls, its own and those reserved for its jobs.
inline constexpr std::uint32_t kTurnModelCallBudget = 48;
// Each job reserves this many of them.
inline constexpr std::uint32_t kJobModelCalls = 3;
inline constexpr std::size_t kMaxTaskChars = 8'000;
inline constexpr std::size_t kMaxLabelChars = 100;
inline constexpr std::size_t kMaxJobIdChars = 64;
inline constexpr std::size_t kMaxWorkflowTasks = 4;

enum class DelegationTool { subagent, subagent_fork, send_message, workflow };
enum class JobTool { list_agents, job_list, job_output, job_kill, interrupt_agent };

// What a read-only sub-agent may call, as the tool table tells it.
enum class SubagentRead { refused, attachment, folder };

// The project folders a sub-agent's folder tools are offered for.
struct SubagentFolders {
  std::size_t projects = 0;
  bool all_projects = false;
};

// The tool table's side of a sub-agent.
struct SubagentTools {
  // The definitions offered: the attachment reader, and with folders the reading folder tools.
  Json (*definitions)(const std::optional<SubagentFolders>& folders) = nullptr;
  SubagentRead (*read_kind)(std::string_view name) = nullptr;
  // Runs a reading folder tool in the chat's projects; null while this build has none
  // (the sub-agent's folder requests are then refused).
  Result<Json> (*folder)(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                         std::string_view name, const Json& arguments, ProjectScope& scope) = nullptr;
};

// The job's final write; tests put a failing one in its place.
using FinishJob = std::function<Status(SqliteDb& db, std::string_view workspace_id, std::string_view chat_id,
                                       std::string_view id, std::string_view status, std::string_view result,
                                       std::uint64_t now_ms)>;

// What the turn hands to delegation for one tool call.
struct DelegationContext {
  std::filesystem::path harness;
  std::shared_ptr<AuthState> auth;
  std::shared_ptr<AccountStore> store;  // from a fresh require_session
  std::string access_id;
  std::string workspace_id;
  std::string chat_id;
  std::string turn_id;
  TurnSettings settings;
  std::set<std::string, std::less<>> readable_file_ids;  // what the turn's model may name
  Json parent_excerpt = Json::array();                   // oldest first; only subagent_fork sends it
  std::shared_ptr<ProjectScope> project_scope;           // null: the chat may use no project
  SubagentTools tools;
  FinishJob finish;  // empty: finish_job
};

// The trimmed text of arguments[key]: a string, not blank, at most max_chars characters;
// else "字段 <key> 无效".
Result<std::string> require_text_arg(const Json& arguments, std::string_view key, std::size_t max_chars);

// subagent, subagent_fork and send_message start one job; workflow (with "tasks") starts
// up to four and waits for them all. `counter` is the turn's model-call counter: the call
// reads it and adds three for every job it makes.
Result<Json> delegate_task(const DelegationContext& context, DelegationTool tool, const Json& arguments,
                           std::uint32_t& counter, const RunSignal& run, std::uint32_t budget = kTurnModelCallBudget);

// The job tools of a chat: the list, and one job read, awaited or stopped.
Result<Json> job_tool(AccountStore& store, std::string_view workspace_id, std::string_view chat_id, JobTool tool,
                      const Json& arguments, const RunSignal& run);

}  // namespace quarvel
