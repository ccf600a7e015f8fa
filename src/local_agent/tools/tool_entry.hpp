#pragma once
// One tool of the agent, as every part of the run loop knows it: its definition for the
// model, when a turn offers it, the picks and the review it needs, what its tool events show,
// what it leaves in the turn and in later turns' history, and its run. Entries live in their
// family's file under tools/families/; tools/tool_table.cpp lists the families in the
// catalogue's order. Everything here is a constant: entries are plain data and functions.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/extensions/selection.hpp"
#include "local_agent/javascript/sandbox_script.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent/tools/review_card.hpp"
#include "local_agent_folder/project_scope.hpp"
#include "local_agent_store/turn_settings.hpp"
#include "local_agent_store/work_state.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// A family is one file of entries; the catalogue offers the families in this order.
enum class ToolFamily {
  kAttachments,    // read_attachment, write_markdown
  kWork,           // ask_user_question, todo_write
  kSchedules,      // schedule_create, schedule_list, schedule_view, schedule_edit
  kDelegation,     // workflow, sub-agents and their jobs
  kFolder,         // the project folder tools
  kTerminal,       // exec_command
  kVisual,         // visual_design
  kProducedFiles,  // present_file
  kImage,          // generate_image
  kSandbox,        // run_javascript
  kSkills,         // list_skills, load_skill, create_skill, delete_skill
  kMcp,            // list_mcp_tools, call_mcp_tool
  kGoals,          // list_goals, get_goal, create_goal, update_goal
  kMemory,         // memory_read, memory_write, memory_delete
};

// Which of the message's picks a call must name, when the message picked any of that kind.
enum class ToolPick {
  kNone,
  kSkill,   // "name" must be a picked skill
  kServer,  // "server" must be the picked MCP server
};

// The chat's opened project folders, as the folder tools' definitions depend on them.
struct ProjectFolders {
  std::size_t projects = 0;  // usable projects
  bool all_projects = false;
};

// What a turn's catalogue depends on, fixed at the turn's start.
struct ToolOffer {
  bool server_picked = false;             // the message's extensions hold an MCP server
  std::optional<ProjectFolders> folders;  // none: the chat has no project folder
  bool user_turn = true;                  // started by the user's message, not a sub-agent or a schedule
};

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

// Flags of the turn's model context that tool outcomes set; they are never cleared.
struct TurnToolFlags {
  bool local_tools_used = false;
  bool goal_tools_used = false;
};

// Shows the review card of a tool and waits for the user (request_review in a turn).
using ToolReview = std::function<Result<ReviewAnswer>(std::string_view tool_name, const Json& details)>;

// One tool call of a turn, lent by the turn driver, which has already raised tool_steps
// for it and recorded its start. A tool's run gets all of it; a family that needs more of
// the turn (the chat's project scope, an event sink) adds a member here and the driver fills it.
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
  std::shared_ptr<AccountStore> store = nullptr;  // the turn's account store; null in unit tests
  std::string_view workspace_id = {};
  std::string_view chat_id = {};
  // The chat's projects, taken at the turn's start (null: none); the visual design belongs to
  // the project a call resolves to, else to the chat.
  std::shared_ptr<ProjectScope> project_scope = nullptr;
  std::filesystem::path office_tool = {};  // the Office generator beside the harness
  // The arguments as the model's reply wrote them ("" for none), for a tool that refuses a
  // repeated key, which the parsed arguments hide.
  std::string_view arguments_text = {};
  std::vector<Todo>* todos = nullptr;  // the run's todo list, which heads each model request; null in unit tests
  std::shared_ptr<AuthState> auth = nullptr;  // the turn's sign-in; null in unit tests
  std::string_view access_id = {};
  // What delegation needs of the turn: its model-call counter, which the jobs it makes
  // advance (null in unit tests: no delegation), its id and settings, the harness to start
  // sub-agents with, and the parent excerpt a fork hands over.
  std::uint32_t* model_calls = nullptr;
  std::string_view turn_id = {};
  TurnSettings settings = {};
  std::filesystem::path harness = {};
  const Json* parent_excerpt = nullptr;
  std::string_view message = {};  // the user's message of the turn, as stored
  // Material beside the user's message reached the model: local tools in the chat's history
  // or this turn, or the turn's attachments and project material.
  bool local_material = false;
};

// The final tool event of a call that gave a value.
struct ToolSummary {
  std::string status;  // "completed" or "failed"
  Json result;         // the event's result
};

// What a successful outcome may change for the rest of the turn.
struct TurnToolMemory {
  TurnToolFlags& flags;
  std::set<std::string, std::less<>>& visible_file_ids;
  ToolReviewMemory& memory;
};

struct ToolEntry {
  std::string_view name;  // as the model calls it, compared byte for byte
  ToolFamily family;
  // Whether this build runs the tool. The catalogue offers no other tool; the executor
  // answers tool_text::kNotInThisBuild for the rest before any review.
  bool built = false;
  ToolPick pick = ToolPick::kNone;
  // Whether a turn offers the tool (null: every turn), and its definition for that turn.
  bool (*offered)(const ToolOffer& offer) = nullptr;
  Json (*definition)(const ToolOffer& offer) = nullptr;
  // The card of its review (null: never reviewed). The tool's run asks for the review.
  Result<ReviewCard> (*review_card)(const Json& details) = nullptr;
  // The result of its "started" event (null: none).
  std::optional<Json> (*preview)(const Json& arguments) = nullptr;
  // Its final event for a value (null: "completed" with the value as it is). The harness
  // gets the whole value either way.
  ToolSummary (*summary)(const Json& arguments, const Json& value) = nullptr;
  // What a value changes in the turn (null: nothing).
  void (*note)(const Json& arguments, const Json& value, TurnToolMemory& turn) = nullptr;
  // What a completed call tells the model in later turns: the compact entry of its event's
  // result (null: nothing), and the two flags the history reads.
  std::optional<Json> (*history_entry)(std::string_view name, const Json& result) = nullptr;
  bool local = false;           // works on material of this computer
  bool state_changing = false;  // a completed call keeps an unfinished turn in the history
  // The result's "id" names a file the model may read from then on.
  bool writes_readable_file = false;
  // A read-only sub-agent may call it (a folder tool only with the chat's project folders).
  bool subagent_reads = false;
  // Past the executor's frame (budget, picks, built): the tool's own branch, its review and
  // the session re-check included. Blocks the calling thread.
  Result<Json> (*run)(const ToolExecution& call) = nullptr;
};

// The run of a tool whose owner has not landed: tool_text::kNotInThisBuild.
Result<Json> answer_not_in_this_build(const ToolExecution& call);

// The final event of a tool whose value is its own summary: "completed" with the value.
ToolSummary whole_value(const Json& arguments, const Json& value);

// call.recheck_session when there is one.
Status recheck_session(const ToolExecution& call);

// Notes shared by many tools: a local tool was used; a local tool that is also an extension
// or terminal use; a goal tool was used.
void note_local_use(const Json& arguments, const Json& value, TurnToolMemory& turn);
void note_extension_use(const Json& arguments, const Json& value, TurnToolMemory& turn);
void note_goal_use(const Json& arguments, const Json& value, TurnToolMemory& turn);

}  // namespace quarvel
