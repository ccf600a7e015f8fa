// Tool definitions as the model receives them.
#include "local_agent/tools/tool_definitions.hpp"

#include <gtest/gtest.h>

#include "local_agent/tools/tool_table.hpp"

namespace quarvel {
namespace {

Json run_javascript_definition() { return find_tool("run_javascript")->definition(ToolOffer{}); }

TEST(ToolDefinitions, RunJavascriptIsWrittenExactly) {
  EXPECT_EQ(run_javascript_definition().dump(),
            R"({"function":{"description":"在临时隔离环境执行同步 JavaScript，末尾表达式是 JSON 结果。用于计算、检查数据与文本转换。无文件、网络、包和 shell。","name":"run_javascript","parameters":{"additionalProperties":false,"properties":{"code":{"type":"string"}},"required":["code"],"type":"object"}},"type":"function"})");
  EXPECT_EQ(run_javascript_definition().dump(), run_javascript_definition().dump());
}

TEST(ToolDefinitions, EmptyParametersAreWrittenAndRequiredKeepsItsOrder) {
  EXPECT_EQ(build_tool_definition("list_skills", "查看", Json::object(), {}).dump(),
            R"({"function":{"description":"查看","name":"list_skills","parameters":{"additionalProperties":false,"properties":{},"required":[],"type":"object"}},"type":"function"})");
  const Json two = build_tool_definition("t", "d", Json{{"b", {{"type", "string"}}}, {"a", {{"type", "string"}}}},
                                         {"b", "a"});
  EXPECT_EQ(two["function"]["parameters"].dump(),
            R"({"additionalProperties":false,"properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["b","a"],"type":"object"})");
}

}  // namespace
}  // namespace quarvel
