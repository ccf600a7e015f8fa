#pragma once
// The fixed part of every turn's system message: who the agent is and how it uses its
// tools, then the note on web access that every turn carries.
#include <string_view>

namespace quarvel {

std::string_view base_system_prompt();
std::string_view web_access_note();

}  // namespace quarvel
