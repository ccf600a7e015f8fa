/*
 * Decides each goal save from GoalSaveState: after a decline every save is refused, and only an
 * explicit first save with no other material skips the card.
 */
#include "local_agent_goals/goal_save_gate.hpp"

#include "local_agent_goals/explicit_goal_request.hpp"

namespace quarvel {

GoalSaveStep next_goal_save_step(GoalSaveState& state, std::string_view message, std::string_view tool_name) {
  if (state.declined) return GoalSaveStep::refuse;
  // saves == 0 limits the cardless path to the turn's first save; ask_first counts nothing and
  // leaves that to record_goal_card_answer.
  if (!state.other_material && state.saves == 0 && is_explicit_goal_request(message, tool_name)) {
    ++state.saves;
    return GoalSaveStep::run_without_card;
  }
  return GoalSaveStep::ask_first;
}

void record_goal_card_answer(GoalSaveState& state, bool approved) {
  if (approved) {
    ++state.saves;
  } else {
    state.declined = true;
  }
}

}  // namespace quarvel
