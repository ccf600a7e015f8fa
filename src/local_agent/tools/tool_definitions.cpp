/*
 * Wraps a tool's name, description and parameter properties into the function definition offered
 * to the model, whose parameters form a closed object schema.
 */
#include "local_agent/tools/tool_definitions.hpp"

#include <utility>

namespace quarvel {

Json build_tool_definition(std::string_view name, std::string_view description, Json properties,
                           std::vector<std::string> required) {
  Json parameters = Json::object();
  parameters["type"] = "object";
  // A null properties value becomes {}, so a tool without parameters still has an object schema.
  parameters["properties"] = properties.is_null() ? Json::object() : std::move(properties);
  parameters["required"] = Json(std::move(required));
  parameters["additionalProperties"] = false;
  return Json{{"type", "function"},
              {"function",
               {{"name", std::string(name)},
                {"description", std::string(description)},
                {"parameters", std::move(parameters)}}}};
}

}  // namespace quarvel
