#pragma once
// The two work-item tools every turn of the main agent offers: ask_user_question, then
// todo_write.
#include "common/json.hpp"

namespace quarvel {

// Their definitions in that order, the same bytes on every call.
Json work_tool_definitions();

}  // namespace quarvel
