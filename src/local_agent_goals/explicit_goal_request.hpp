#pragma once
// Whether the user's own message is a plain order to create or update a learning goal, so
// that the turn's first goal save may run without its review card. The rule accepts little:
// a question, a quotation, a condition or a negation anywhere, or a message that only
// mentions goals, keeps the card. Pure; any thread.
#include <string_view>

#include "local_agent_goals/goal_request.hpp"

namespace quarvel {

// For a create the message must open (after polite words) with a create verb, for any
// other tool with an update verb, then optional determiners, then a goal noun. Matched
// on the trimmed, lower-cased message.
bool is_explicit_goal_request(std::string_view message, GoalTool tool);

}  // namespace quarvel
