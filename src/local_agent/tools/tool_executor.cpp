#include "local_agent/tools/tool_executor.hpp"

#include <algorithm>

#include "local_agent/tools/tool_operations.hpp"

namespace quarvel {
namespace {

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

// A string member of an object, or nothing.
const std::string* string_member(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

}  // namespace

ToolRoute route_tool(std::string_view name, const Json& arguments) {
  if (name == "workflow") {
    return arguments.is_object() && arguments.contains("script") ? ToolRoute::kWorkflowScript : ToolRoute::kDelegation;
  }
  if (is_one_of(name, {"subagent", "subagent_fork", "send_message"})) return ToolRoute::kDelegation;
  if (is_one_of(name, {"job_list", "job_kill", "job_output", "list_agents", "interrupt_agent"})) return ToolRoute::kJob;
  if (name == "ask_user_question") return ToolRoute::kQuestion;
  if (is_one_of(name, {"schedule_create", "schedule_edit"})) return ToolRoute::kScheduleChange;
  if (is_one_of(name, {"schedule_list", "schedule_view"})) return ToolRoute::kScheduleRead;
  if (name == "todo_write") return ToolRoute::kTodo;
  if (name == "exec_command") return ToolRoute::kTerminal;
  if (is_one_of(name, {"create_skill", "delete_skill", "list_mcp_tools", "call_mcp_tool"})) return ToolRoute::kExtension;
  return ToolRoute::kGeneral;
}

Status check_tool_step_budget(std::uint32_t tool_steps) {
  if (tool_steps > kMaxToolSteps) return std::unexpected(std::string(tool_text::kStepsUsedUp));
  return {};
}

Status check_extension_pick(std::string_view name, const Json& arguments, const std::optional<Selection>& picks) {
  const auto refuse = [] { return std::unexpected(std::string(tool_text::kNotPicked)); };
  if (is_one_of(name, {"load_skill", "delete_skill"})) {
    if (!picks || picks->skill_names.empty()) return {};
    const std::string* skill = string_member(arguments, "name");
    if (skill == nullptr || std::ranges::find(picks->skill_names, *skill) == picks->skill_names.end()) return refuse();
    return {};
  }
  if (is_one_of(name, {"list_mcp_tools", "call_mcp_tool"})) {
    if (!picks || !picks->server_id) return {};
    const std::string* server = string_member(arguments, "server");
    if (server == nullptr || *server != *picks->server_id) return refuse();
  }
  return {};
}

Status check_extension_call(std::string_view name, const Json& arguments, const ToolReviewMemory& memory) {
  if (memory.declined_extension_tools.contains(std::string(name))) {
    return std::unexpected(std::string(tool_text::kAlreadyDeclined));
  }
  // Invalid UTF-8 is replaced rather than thrown on: only the size matters here.
  const std::string compact = arguments.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (compact.size() > kMaxExtensionArgumentBytes) {
    return std::unexpected(std::string(tool_text::kExtensionArgumentsTooLong));
  }
  return {};
}

Status review_extension_call(std::string_view name, const Json& details, ToolReviewMemory& memory,
                             const ToolReview& review) {
  if (name == "list_mcp_tools") return {};
  Result<ReviewAnswer> answer = review(name, details);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->approved) {
    memory.declined_extension_tools.insert(std::string(name));
    return std::unexpected(std::string(tool_text::kExtensionDeclined));
  }
  return {};
}

Status review_goal_write(std::string_view name, const Json& arguments, bool ordered_by_message, bool local_tools_used,
                         ToolReviewMemory& memory, const ToolReview& review) {
  if (memory.goal_declined) return std::unexpected(std::string(tool_text::kGoalDeclined));
  const bool unreviewed = !local_tools_used && !memory.extensions_used && memory.goal_writes == 0 && ordered_by_message;
  if (!unreviewed) {
    Result<ReviewAnswer> answer = review(name, arguments);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->approved) {
      memory.goal_declined = true;
      return std::unexpected(std::string(tool_text::kGoalDeclined));
    }
  }
  ++memory.goal_writes;
  return {};
}

bool tool_runs_in_this_build(std::string_view name) { return name == "run_javascript"; }

Result<Json> execute_tool_call(const ToolExecution& call) {
  if (Status budget = check_tool_step_budget(call.tool_steps); !budget) return std::unexpected(budget.error());
  if (Status picked = check_extension_pick(call.name, call.arguments, call.picks); !picked) {
    return std::unexpected(picked.error());
  }
  const auto not_in_this_build = [] { return std::unexpected(std::string(tool_text::kNotInThisBuild)); };
  if (route_tool(call.name, call.arguments) != ToolRoute::kGeneral) return not_in_this_build();
  // Of the general branch only the JavaScript sandbox has landed; the folder tools, the
  // visual design and the other operations follow with their owners.
  if (call.name != "run_javascript" && (is_tool_operation(call.name) || call.name == "visual_design" ||
                                        is_one_of(call.name, {"read", "edit", "glob", "grep", "write", "list_directory",
                                                              "list_workspaces"}))) {
    return not_in_this_build();
  }
  if (call.recheck_session) {
    if (Status session = call.recheck_session(); !session) return std::unexpected(session.error());
  }
  return run_tool_operation(ToolOperation{.name = call.name,
                                          .arguments = call.arguments,
                                          .operation_id = call.operation_id,
                                          .run = call.run,
                                          .visible_file_ids = call.visible_file_ids,
                                          .sandbox = call.sandbox});
}

}  // namespace quarvel
