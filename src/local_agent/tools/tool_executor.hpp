#pragma once
// The executor's frame for one tool call of an agent turn: the turn's tool-step budget,
// the user's extension picks, what the user declined earlier in the turn, and the branch
// that owns the tool. The turn driver keeps ToolReviewMemory for the whole turn and runs
// one tool call at a time, so nothing here locks.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent/tools/tool_texts.hpp"
#include "local_agent/javascript/sandbox_script.hpp"
#include "local_agent/extensions/selection.hpp"

namespace quarvel {

// The 97th tool call of a turn and every later one is refused.
inline constexpr std::uint32_t kMaxToolSteps = 96;
// Compact JSON arguments of an extension call, in bytes.
inline constexpr std::size_t kMaxExtensionArgumentBytes = 22'528;

// What the executor remembers for the rest of a turn.
struct ToolReviewMemory {
  bool terminal_declined = false;
  std::set<std::string> declined_extension_tools;
  bool goal_declined = false;
  std::uint32_t goal_writes = 0;
  bool extensions_used = false;  // set by the driver
  std::set<std::pair<std::string, std::string>> listed_mcp_pages;  // (server id, cursor)
  std::set<std::pair<std::string, std::string>> listed_mcp_tools;  // (server id, tool name)
};

// Who handles a tool call, by its name (and, for workflow, its arguments).
enum class ToolRoute {
  kWorkflowScript,   // workflow with a "script" key, even beside "tasks"
  kDelegation,       // workflow (tasks), subagent, subagent_fork, send_message
  kJob,              // job_list, job_kill, job_output, list_agents, interrupt_agent
  kQuestion,         // ask_user_question
  kScheduleChange,   // schedule_create, schedule_edit: reviewed
  kScheduleRead,     // schedule_list, schedule_view: no review, no session re-check
  kTodo,             // todo_write
  kTerminal,         // exec_command
  kExtension,        // create_skill, delete_skill, list_mcp_tools, call_mcp_tool
  kGeneral,          // everything else
};

ToolRoute route_tool(std::string_view name, const Json& arguments);

// Whether execute_tool_call can run the tool in this build. The turn's catalogue offers no
// other tool, so the model is never shown one that would only answer kNotInThisBuild.
bool tool_runs_in_this_build(std::string_view name);

// The turn's step count, already raised for this call: above 96 gives kStepsUsedUp.
Status check_tool_step_budget(std::uint32_t tool_steps);

// load_skill and delete_skill must name a picked skill when the message picked any;
// list_mcp_tools and call_mcp_tool must name the picked server (as a string) when one was
// picked. Other tools, and messages without picks of that kind, pass.
Status check_extension_pick(std::string_view name, const Json& arguments, const std::optional<Selection>& picks);

// The checks of an extension call before its lookups: a tool declined earlier in the turn
// (kAlreadyDeclined, by exact name), then the size of its compact JSON arguments.
Status check_extension_call(std::string_view name, const Json& arguments, const ToolReviewMemory& memory);

// Shows the review card of a tool and waits for the user (request_review in a turn).
using ToolReview = std::function<Result<ReviewAnswer>(std::string_view tool_name, const Json& details)>;

// The review of an extension call once its details are known. list_mcp_tools is never
// reviewed. A decline is remembered by exact name for the rest of the turn and gives
// kExtensionDeclined; a failed review gives its own text.
Status review_extension_call(std::string_view name, const Json& details, ToolReviewMemory& memory,
                             const ToolReview& review);

// The consent for create_goal and update_goal. A decline now or earlier in the turn gives
// kGoalDeclined. The review is skipped only for the turn's first goal write, before any local
// or extension tool, when the user's message itself ordered it. Every write that may go
// ahead is counted.
Status review_goal_write(std::string_view name, const Json& arguments, bool ordered_by_message, bool local_tools_used,
                         ToolReviewMemory& memory, const ToolReview& review);

// One tool call of a turn, lent by the turn driver, which has already raised tool_steps
// for it and recorded its start.
struct ToolExecution {
  std::string_view name;
  const Json& arguments;
  std::string_view operation_id;
  const std::optional<Selection>& picks;  // the extensions the user picked for the message
  const RunSignal& run;
  std::uint32_t tool_steps = 0;
  const std::set<std::string, std::less<>>& visible_file_ids;
  ToolReviewMemory& memory;
  ToolReview review;
  // check_run_cancelled, then require_session: the first error is the outcome. Empty:
  // nothing to check again.
  std::function<Status()> recheck_session;
  SandboxProgram sandbox;  // empty: this program's own sandbox mode
};

// Budget, picks, then the tool's branch. Tools whose owners have not landed yet answer
// tool_text::kNotInThisBuild before any review. Blocks the calling thread.
Result<Json> execute_tool_call(const ToolExecution& call);

}  // namespace quarvel
