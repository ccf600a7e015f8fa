#pragma once
// What the turn tells the model about the extensions the user picked for a message.
#include <string>

#include "local_agent/selection.hpp"

namespace quarvel {

// One line for the picked skill names (as a compact JSON array), then one for the picked
// MCP server (as a JSON string); empty without picks.
std::string picked_extensions_note(const Selection& selection);

}  // namespace quarvel
