#pragma once
// The executor's frame for one tool call of an agent turn: the turn's tool-step budget and
// the user's extension picks, then the tool's run from its table entry. The steps below that
// several branches share (remembered declines, extension and goal reviews) are for the tools'
// runs to call. The turn driver keeps ToolReviewMemory for the whole turn and runs one tool
// call at a time, so nothing here locks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/extensions/selection.hpp"
#include "local_agent/tools/tool_entry.hpp"
#include "local_agent/tools/tool_texts.hpp"

namespace quarvel {

// The 97th tool call of a turn and every later one is refused.
inline constexpr std::uint32_t kMaxToolSteps = 96;
// Compact JSON arguments of an extension call, in bytes.
inline constexpr std::size_t kMaxExtensionArgumentBytes = 22'528;

// The turn's step count, already raised for this call: above 96 gives kStepsUsedUp.
Status check_tool_step_budget(std::uint32_t tool_steps);

// A tool whose entry picks skills (load_skill, delete_skill) must name a picked skill when
// the message picked any; one that picks a server (the MCP tools) must name the picked server
// (as a string) when one was picked. Other tools, and messages without picks of that kind, pass.
Status check_extension_pick(std::string_view name, const Json& arguments, const std::optional<Selection>& picks);

// The checks of an extension call before its lookups: a tool declined earlier in the turn
// (kAlreadyDeclined, by exact name), then the size of its compact JSON arguments.
Status check_extension_call(std::string_view name, const Json& arguments, const ToolReviewMemory& memory);

// The review of an extension call once its details are known. A tool without a review card
// (list_mcp_tools) is never reviewed. A decline is remembered by exact name for the rest of
// the turn and gives kExtensionDeclined; a failed review gives its own text.
Status review_extension_call(std::string_view name, const Json& details, ToolReviewMemory& memory,
                             const ToolReview& review);

// The consent for create_goal and update_goal. A decline now or earlier in the turn gives
// kGoalDeclined. The review is skipped only for the turn's first goal write, before any local
// or extension tool, when the user's message itself ordered it. Every write that may go
// ahead is counted.
Status review_goal_write(std::string_view name, const Json& arguments, bool ordered_by_message, bool local_tools_used,
                         ToolReviewMemory& memory, const ToolReview& review);

// The frame every call passes, then the tool's run: the step budget, the picks (by the
// entry's pick rule), "本机智能体不支持该工具" after a session re-check for a name outside the
// table, tool_text::kNotInThisBuild for a tool this build does not run (before any review).
// Blocks the calling thread.
Result<Json> execute_tool_call(const ToolExecution& call);

}  // namespace quarvel
