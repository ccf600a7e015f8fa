#pragma once
// The messages the core sends to the harness. Json objects keep their members in
// ascending byte order of their keys, at every depth, as the protocol requires.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quarvel {

// Steering texts handed over with "model_end" and "tool_result", oldest first. A sub-agent
// gets none: its messages carry no "steering" member at all.
using SteeringTexts = std::optional<std::vector<std::string>>;

// {"messages", "tools", "type":"start"}: the turn's model messages (system message first)
// and its tool definitions.
Json start_message(Json messages, Json tools);
// {"data": one parsed chunk of the model's stream, "type":"sse"}.
Json sse_message(Json chunk);
// {"steering", "type":"model_end"} after a model call's stream has ended.
Json model_end_message(const SteeringTexts& steering);
// {"result", "steering", "type":"tool_result"} after an accepted tool call has finished.
Json tool_result_message(Json result, const SteeringTexts& steering);
// The result of a failed tool call: {"error": text}.
Json tool_error_result(std::string_view text);

}  // namespace quarvel
