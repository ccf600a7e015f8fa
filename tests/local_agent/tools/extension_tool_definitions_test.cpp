// The extension tools as the model receives them, written out byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_agent/tools/tool_table.hpp"

namespace quarvel {
namespace {

// Exact compact text of the five extension tools offered when no MCP server is picked, in table
// order: run_javascript first, then the four skill tools. Keys appear in alphabetical order, which
// is how dump() writes them here, so any change to wording, key order or schema breaks the
// comparison.
const std::vector<std::string> kFive = {
    R"({"function":{"description":"在临时隔离环境执行同步 JavaScript，末尾表达式是 JSON 结果。用于计算、检查数据与文本转换。无文件、网络、包和 shell。","name":"run_javascript","parameters":{"additionalProperties":false,"properties":{"code":{"type":"string"}},"required":["code"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"查看当前空间在本机保存的个人技能及适用场景。","name":"list_skills","parameters":{"additionalProperties":false,"properties":{},"required":[],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"按名称加载个人技能的 SKILL.md，以当前用户意图和可用工具为准。","name":"load_skill","parameters":{"additionalProperties":false,"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"应用户要求把可复用的工作流程保存为本机个人技能。name 为小写英文数字和连字符，description 描述适用场景，instructions 为 Markdown 步骤。","name":"create_skill","parameters":{"additionalProperties":false,"properties":{"description":{"type":"string"},"instructions":{"type":"string"},"name":{"type":"string"}},"required":["name","description","instructions"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"应用户明确要求，删除当前工作空间中用户自建的一个个人技能。name 使用创建回执或技能目录中的确切标识。","name":"delete_skill","parameters":{"additionalProperties":false,"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"}},"type":"function"})",
};
// The two MCP tools, expected only when a server is picked. call_mcp_tool's arguments object is
// the one schema here with additionalProperties true, so a discovered tool's own parameters pass
// through; every other object forbids extra keys.
const std::vector<std::string> kMcpPair = {
    R"({"function":{"description":"在已连接的 MCP 服务中发现工具及参数定义。需要时用 nextCursor 翻页。","name":"list_mcp_tools","parameters":{"additionalProperties":false,"properties":{"cursor":{"type":"string"},"server":{"type":"string"}},"required":["server"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"用发现的工具名称和参数调用所选 MCP 服务。","name":"call_mcp_tool","parameters":{"additionalProperties":false,"properties":{"arguments":{"additionalProperties":true,"type":"object"},"server":{"type":"string"},"tool":{"type":"string"}},"required":["server","tool","arguments"],"type":"object"}},"type":"function"})",
};

// The definitions of the extension tools' entries that the offer brings, in the table's order.
std::vector<std::string> written(bool servers_available) {
  // Only server_picked varies between the two tests; folders is left empty, so folder state plays
  // no part in these definitions.
  const ToolOffer offer{.server_picked = servers_available, .folders = std::nullopt};
  std::vector<std::string> texts;
  // Walking the whole table in order makes the table's own order the order the tests assert.
  for (const ToolEntry& tool : tool_table()) {
    // Only the sandbox, skills and MCP families are kept; every other family is skipped before its
    // predicate is consulted.
    const bool extension = tool.family == ToolFamily::kSandbox || tool.family == ToolFamily::kSkills ||
                           tool.family == ToolFamily::kMcp;
    // A null offered predicate counts as always offered; otherwise the predicate decides from the
    // offer, which is how the MCP pair drops out when servers_available is false.
    if (!extension || (tool.offered != nullptr && !tool.offered(offer))) continue;
    // A missing definition is written as a marker rather than skipped, so the mismatch shows at
    // that entry's position instead of shifting every later entry.
    if (tool.definition == nullptr) {
      texts.push_back("no definition");
      continue;
    }
    texts.push_back(tool.definition(offer).dump());
  }
  return texts;
}

TEST(ExtensionToolDefinitions, AreTheFiveToolsWithoutServers) {
  // Without a picked server the result is exactly the five, so the MCP pair must be refused by its
  // predicate.
  EXPECT_EQ(written(false), kFive);
  // Two calls give the same text, so building a definition leaves nothing behind that changes the
  // next one.
  EXPECT_EQ(written(false), written(false));
}

TEST(ExtensionToolDefinitions, AddTheMcpPairWithServers) {
  // With servers the pair comes after the five, so the MCP entries sit after the skill entries in
  // the table.
  std::vector<std::string> seven = kFive;
  seven.insert(seven.end(), kMcpPair.begin(), kMcpPair.end());
  EXPECT_EQ(written(true), seven);
  // Repeated calls with servers also match each other.
  EXPECT_EQ(written(true), written(true));
}

}  // namespace
}  // namespace quarvel
