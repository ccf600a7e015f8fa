#include "local_agent/tools/tool_definitions.hpp"

#include <utility>

namespace quarvel {

Json build_tool_definition(std::string_view name, std::string_view description, Json properties,
                           std::vector<std::string> required) {
  Json parameters = Json::object();
  parameters["type"] = "object";
  parameters["properties"] = properties.is_null() ? Json::object() : std::move(properties);
  parameters["required"] = Json(std::move(required));
  parameters["additionalProperties"] = false;
  return Json{{"type", "function"},
              {"function",
               {{"name", std::string(name)},
                {"description", std::string(description)},
                {"parameters", std::move(parameters)}}}};
}

Json run_javascript_definition() {
  return build_tool_definition(
      "run_javascript",
      "在临时隔离环境执行同步 JavaScript，末尾表达式是 JSON 结果。用于计算、检查数据与文本转换。无文件、网络、包和 shell。",
      Json{{"code", {{"type", "string"}}}}, {"code"});
}

}  // namespace quarvel
