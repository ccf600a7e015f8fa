// Learning goals on the account service: listed and read freely, created and updated after
// the user's consent (review_goal_write). Their requests land in local_agent_goals.
#include <array>

#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

constexpr ToolFamily kFamily = ToolFamily::kGoals;

Result<ReviewCard> create_card(const Json& details) { return goal_write_card("创建学习目标", details); }

constexpr std::array kTools = {
    ToolEntry{.name = "list_goals", .family = kFamily, .note = note_goal_use, .run = answer_not_in_this_build},
    ToolEntry{.name = "get_goal",
              .family = kFamily,
              .note = note_goal_use,
              .history_entry = goal_history_entry,
              .run = answer_not_in_this_build},
    ToolEntry{.name = "create_goal",
              .family = kFamily,
              .review_card = create_card,
              .note = note_goal_use,
              .history_entry = goal_history_entry,
              .state_changing = true,
              .run = answer_not_in_this_build},
    ToolEntry{.name = "update_goal",
              .family = kFamily,
              .review_card = goal_update_card,
              .note = note_goal_use,
              .history_entry = goal_history_entry,
              .state_changing = true,
              .run = answer_not_in_this_build},
};

}  // namespace

std::span<const ToolEntry> goal_tools() { return kTools; }

}  // namespace quarvel
