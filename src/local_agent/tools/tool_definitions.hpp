#pragma once
// The definitions the model sees for the tools of a turn's catalogue:
// {"type": "function", "function": {"name", "description", "parameters"}}. Members are
// written in ascending byte order of their keys (Json's objects keep that order); arrays
// keep the builder's order.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quarvel {

// "parameters" is {"type": "object", "properties", "required", "additionalProperties": false}.
Json build_tool_definition(std::string_view name, std::string_view description, Json properties,
                           std::vector<std::string> required);

}  // namespace quarvel
