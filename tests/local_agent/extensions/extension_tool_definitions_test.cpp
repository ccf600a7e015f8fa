// The extension tools as the model receives them, written out byte for byte.
#include "local_agent/extensions/extension_tool_definitions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

// The expected dump of each definition, in the order the model receives them. Each string is
// compared whole, so a change to any wording, key or key order fails the test.
const std::vector<std::string> kFive = {
    R"({"function":{"description":"在临时隔离环境执行同步 JavaScript，末尾表达式是 JSON 结果。用于计算、检查数据与文本转换。无文件、网络、包和 shell。","name":"run_javascript","parameters":{"additionalProperties":false,"properties":{"code":{"type":"string"}},"required":["code"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"查看当前空间在本机保存的个人技能及适用场景。","name":"list_skills","parameters":{"additionalProperties":false,"properties":{},"required":[],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"按名称加载个人技能的 SKILL.md，以当前用户意图和可用工具为准。","name":"load_skill","parameters":{"additionalProperties":false,"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"应用户要求把可复用的工作流程保存为本机个人技能。name 为小写英文数字和连字符，description 描述适用场景，instructions 为 Markdown 步骤。","name":"create_skill","parameters":{"additionalProperties":false,"properties":{"description":{"type":"string"},"instructions":{"type":"string"},"name":{"type":"string"}},"required":["name","description","instructions"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"应用户明确要求，删除当前工作空间中用户自建的一个个人技能。name 使用创建回执或技能目录中的确切标识。","name":"delete_skill","parameters":{"additionalProperties":false,"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"}},"type":"function"})",
};
// These two are added only when servers are available. Within the definitions, call_mcp_tool's
// arguments object is the only place where extra properties are allowed.
const std::vector<std::string> kMcpPair = {
    R"({"function":{"description":"在已连接的 MCP 服务中发现工具及参数定义。需要时用 nextCursor 翻页。","name":"list_mcp_tools","parameters":{"additionalProperties":false,"properties":{"cursor":{"type":"string"},"server":{"type":"string"}},"required":["server"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"用发现的工具名称和参数调用所选 MCP 服务。","name":"call_mcp_tool","parameters":{"additionalProperties":false,"properties":{"arguments":{"additionalProperties":true,"type":"object"},"server":{"type":"string"},"tool":{"type":"string"}},"required":["server","tool","arguments"],"type":"object"}},"type":"function"})",
};

// Dumps each definition in order, so the comparisons cover both the texts and their sequence.
std::vector<std::string> written(bool servers_available) {
  std::vector<std::string> texts;
  for (const Json& definition : extension_tool_definitions(servers_available)) texts.push_back(definition.dump());
  return texts;
}

TEST(ExtensionToolDefinitions, AreTheFiveToolsWithoutServers) {
  EXPECT_EQ(written(false), kFive);
  // Two calls give equal output, so nothing depends on an earlier call.
  EXPECT_EQ(written(false), written(false));
}

TEST(ExtensionToolDefinitions, AddTheMcpPairWithServers) {
  std::vector<std::string> seven = kFive;
  // The pair is expected after the five.
  seven.insert(seven.end(), kMcpPair.begin(), kMcpPair.end());
  EXPECT_EQ(written(true), seven);
  EXPECT_EQ(written(true), written(true));
}

// Servers are offered only when the value is an object whose servers key holds a non-empty array.
// The skills key has no say, as the empty-array case with one skill shows.
TEST(ExtensionToolDefinitions, OfferServersOnlyForANonEmptyServersArray) {
  struct Case {
    const char* why;
    Json checked;
    bool servers;
  };
  const Case cases[] = {
      {"one server", Json{{"servers", Json::array({Json{{"id", "s"}, {"name", "n"}}})}, {"skills", Json::array()}}, true},
      {"an empty array", Json{{"servers", Json::array()}, {"skills", Json::array({"x"})}}, false},
      {"missing", Json{{"skills", Json::array()}}, false},
      {"an object", Json{{"servers", Json{{"id", "s"}}}}, false},
      {"a text", Json{{"servers", "s"}}, false},
      {"null", Json(), false},
      {"no object", Json::array({Json::array({"s"})}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extensions_hold_servers(c.checked), c.servers) << c.why;
    // The same decision fed into extension_tool_definitions gives seven definitions for true and
    // five for false.
    EXPECT_EQ(extension_tool_definitions(extensions_hold_servers(c.checked)).size(), c.servers ? 7u : 5u) << c.why;
  }
}

}  // namespace
}  // namespace quarvel
