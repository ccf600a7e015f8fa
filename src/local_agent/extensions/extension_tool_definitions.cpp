/*
 * Builds the JSON tool definitions for the extension tools, and decides from a message's checked
 * extensions whether the two MCP tools are included. Each definition goes through
 * build_tool_definition with a name, a description, a properties object and its required names.
 * They are pushed in a fixed order, so the list depends only on the flag.
 */
#include "local_agent/extensions/extension_tool_definitions.hpp"

#include "local_agent/tool_definitions.hpp"

namespace quarvel {
namespace {

// Each string parameter gets its own copy of the plain string schema.
Json strings(std::initializer_list<const char*> names) {
  Json properties = Json::object();
  // Every parameter is a plain string schema; which parameters are required is passed separately
  // to build_tool_definition.
  for (const char* name : names) properties[name] = Json{{"type", "string"}};
  return properties;
}

}  // namespace

std::vector<Json> extension_tool_definitions(bool servers_available) {
  std::vector<Json> definitions;
  definitions.push_back(run_javascript_definition());
  definitions.push_back(
      build_tool_definition("list_skills", "查看当前空间在本机保存的个人技能及适用场景。", Json::object(), {}));
  definitions.push_back(build_tool_definition(
      "load_skill", "按名称加载个人技能的 SKILL.md，以当前用户意图和可用工具为准。", strings({"name"}), {"name"}));
  definitions.push_back(build_tool_definition(
      "create_skill",
      "应用户要求把可复用的工作流程保存为本机个人技能。name 为小写英文数字和连字符，description 描述适用场景，instructions 为 Markdown 步骤。",
      strings({"name", "description", "instructions"}), {"name", "description", "instructions"}));
  definitions.push_back(build_tool_definition(
      "delete_skill",
      "应用户明确要求，删除当前工作空间中用户自建的一个个人技能。name 使用创建回执或技能目录中的确切标识。",
      strings({"name"}), {"name"}));
  if (servers_available) {
    // Only server is required, so a first page is listed without a cursor.
    definitions.push_back(build_tool_definition("list_mcp_tools",
                                                "在已连接的 MCP 服务中发现工具及参数定义。需要时用 nextCursor 翻页。",
                                                strings({"server", "cursor"}), {"server"}));
    Json call_properties = strings({"server", "tool"});
    // arguments is an object whose members are not constrained here: additionalProperties lets any
    // member through.
    call_properties["arguments"] = Json{{"type", "object"}, {"additionalProperties", true}};
    definitions.push_back(build_tool_definition("call_mcp_tool", "用发现的工具名称和参数调用所选 MCP 服务。",
                                                std::move(call_properties), {"server", "tool", "arguments"}));
  }
  return definitions;
}

bool extensions_hold_servers(const Json& checked_extensions) {
  // Any non-object input, null included, gives false rather than an error.
  if (!checked_extensions.is_object()) return false;
  const auto servers = checked_extensions.find("servers");
  return servers != checked_extensions.end() && servers->is_array() && !servers->empty();
}

}  // namespace quarvel
