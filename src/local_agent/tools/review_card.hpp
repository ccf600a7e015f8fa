#pragma once
// The card a review shows the user, and the pieces the tool families build their cards
// from. A tool's card comes from its entry (tool_entry.hpp).
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

struct ReviewCard {
  std::string title;
  std::string message;
  bool destructive = false;  // only deleting a personal skill
  Json questions;            // ask_user_question's "questions", else null
  Json command;              // exec_command's whole details, else null
};

// A string member of the details; a missing key, or one that is not a string, reads as empty.
std::string card_field(const Json& details, std::string_view key);

// Two blanks per level, every member on a line of its own, "{}" and "[]" when empty; the
// writer's own text when the value cannot be written (invalid UTF-8).
Result<std::string> indented_json(const Json& value);

// A goal write's card: the note that the fields go to the workspace, then the details as
// indented JSON (run_text::kGoalFieldsInvalid when they cannot be written).
Result<ReviewCard> goal_write_card(std::string title, const Json& details);

// The goal update's card, which is also the card of a tool without one of its own.
Result<ReviewCard> goal_update_card(const Json& details);

}  // namespace quarvel
