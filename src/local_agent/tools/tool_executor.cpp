/*
 * Runs the checks for one tool call before its run, plus the review steps that tools' runs share.
 * execute_tool_call checks the step budget, then the pick rule, then the table lookup and the
 * build flag, and only then calls the entry's run. The extension and goal helpers read and update
 * ToolReviewMemory, so a decline stays in force for later calls in the same turn.
 */
#include "local_agent/tools/tool_executor.hpp"

#include <algorithm>

#include "common/json_members.hpp"
#include "local_agent/tools/tool_table.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

Status check_tool_step_budget(std::uint32_t tool_steps) {
  // The driver raises tool_steps before this check, so a value of 96 passes and 97 is refused.
  if (tool_steps > kMaxToolSteps) return refuse(tool_text::kStepsUsedUp);
  return {};
}

Status check_extension_pick(std::string_view name, const Json& arguments, const std::optional<Selection>& picks) {
  const ToolEntry* tool = find_tool(name);
  // An unknown name passes here; execute_tool_call refuses it later.
  if (tool == nullptr || !picks) return {};
  switch (tool->pick) {
    case ToolPick::kNone:
      return {};
    case ToolPick::kSkill: {
      if (picks->skill_names.empty()) return {};
      const std::string* skill = text_member(arguments, "name");
      // A missing or non-string "name" counts as not picked. For example, with picks ["a","b"],
      // "c" is refused.
      if (skill == nullptr || std::ranges::find(picks->skill_names, *skill) == picks->skill_names.end()) {
        return refuse(tool_text::kNotPicked);
      }
      return {};
    }
    case ToolPick::kServer: {
      if (!picks->server_id) return {};
      const std::string* server = text_member(arguments, "server");
      if (server == nullptr || *server != *picks->server_id) return refuse(tool_text::kNotPicked);
      return {};
    }
  }
  return {};
}

Status check_extension_call(std::string_view name, const Json& arguments, const ToolReviewMemory& memory) {
  if (memory.declined_extension_tools.contains(std::string(name))) return refuse(tool_text::kAlreadyDeclined);
  // Invalid UTF-8 is replaced rather than thrown on: only the size matters here.
  const std::string compact = arguments.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (compact.size() > kMaxExtensionArgumentBytes) return refuse(tool_text::kExtensionArgumentsTooLong);
  return {};
}

Status review_extension_call(std::string_view name, const Json& details, ToolReviewMemory& memory,
                             const ToolReview& review) {
  // Only a known entry without a card skips the review. A name outside the table is still
  // reviewed, using the goal update card.
  if (const ToolEntry* tool = find_tool(name); tool != nullptr && tool->review_card == nullptr) return {};
  Result<ReviewAnswer> answer = review(name, details);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->approved) {
    memory.declined_extension_tools.insert(std::string(name));
    return refuse(tool_text::kExtensionDeclined);
  }
  return {};
}

Status review_goal_write(std::string_view name, const Json& arguments, bool ordered_by_message, bool local_tools_used,
                         ToolReviewMemory& memory, const ToolReview& review) {
  if (memory.goal_declined) return refuse(tool_text::kGoalDeclined);
  // Example: the turn's first create_goal, ordered by the message, before any local or extension
  // tool, goes ahead unreviewed. A second write sees goal_writes 1 and is reviewed.
  const bool unreviewed = !local_tools_used && !memory.extensions_used && memory.goal_writes == 0 && ordered_by_message;
  if (!unreviewed) {
    Result<ReviewAnswer> answer = review(name, arguments);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->approved) {
      memory.goal_declined = true;
      return refuse(tool_text::kGoalDeclined);
    }
  }
  ++memory.goal_writes;
  return {};
}

Result<Json> execute_tool_call(const ToolExecution& call) {
  if (Status budget = check_tool_step_budget(call.tool_steps); !budget) return std::unexpected(budget.error());
  if (Status picked = check_extension_pick(call.name, call.arguments, call.picks); !picked) {
    return std::unexpected(picked.error());
  }
  const ToolEntry* tool = find_tool(call.name);
  if (tool == nullptr) {
    // For an unknown name, a cancelled run or a lost session is reported instead of
    // kUnsupportedTool.
    if (Status session = recheck_session(call); !session) return std::unexpected(session.error());
    return refuse(tool_text::kUnsupportedTool);
  }
  if (!tool->built) return refuse(tool_text::kNotInThisBuild);
  return tool->run(call);
}

}  // namespace quarvel
