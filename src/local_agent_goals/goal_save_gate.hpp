#pragma once
// Whether a goal save (create_goal, update_goal) of a turn runs at once, waits for the user's
// card, or is refused: the turn's first save may skip the card only when the user's own message
// orders it in so many words and nothing but that message has spoken in the turn (no local
// tool, attachment or project material, no extension or terminal result, no web step).
// The executor keeps the state for the turn and calls these for each save.
#include <cstdint>
#include <string_view>

namespace quarvel {

inline constexpr std::string_view kGoalSaveDeclined = "用户已取消本轮目标保存";

struct GoalSaveState {
  // Material other than the user's message reached the model: a local tool's result in this
  // chat (earlier turns included), the turn's local material, an extension's or the
  // terminal's result, or a web step of the gateway.
  bool other_material = false;
  std::uint32_t saves = 0;  // goal saves let through this turn, with or without a card
  bool declined = false;    // the user declined a goal card this turn
};

enum class GoalSaveStep { refuse, run_without_card, ask_first };

// The step for this save; run_without_card counts the save already.
GoalSaveStep next_goal_save_step(GoalSaveState& state, std::string_view message, std::string_view tool_name);

// The user's answer to the card: approved counts the save, declined refuses every later goal
// save of the turn (kGoalSaveDeclined).
void record_goal_card_answer(GoalSaveState& state, bool approved);

}  // namespace quarvel
