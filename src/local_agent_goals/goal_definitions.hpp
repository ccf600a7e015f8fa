#pragma once
// What the model is told about the four goal tools: each tool's name, description, parameter
// schemas and required parameters, in catalogue order. The turn's catalogue turns each into
// a tool definition with build_tool_definition (is_goal_tool, in the agent's tool kinds,
// names the same four).
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quarvel {

struct GoalToolSpec {
  std::string_view name;
  std::string_view description;
  Json properties;                    // parameter name -> JSON Schema
  std::vector<std::string> required;  // in this order
};

// list_goals, get_goal, create_goal, update_goal.
std::vector<GoalToolSpec> goal_tool_specs();

}  // namespace quarvel
