// Tool definitions as the model receives them.
#include "local_agent/tools/tool_definitions.hpp"

#include <gtest/gtest.h>

#include "local_agent/tools/tool_table.hpp"

namespace quarvel {
namespace {

// Builds the definition from the registered table entry with a default-constructed ToolOffer. The
// result of find_tool is dereferenced directly, so this helper relies on run_javascript being in
// the table.
Json run_javascript_definition() { return find_tool("run_javascript")->definition(ToolOffer{}); }

TEST(ToolDefinitions, RunJavascriptIsWrittenExactly) {
  // The whole dump is compared as text. This fixes the description wording, the schema that
  // forbids extra properties and the single required code field all at once. In the expected text,
  // every object's keys appear in sorted order.
  EXPECT_EQ(run_javascript_definition().dump(),
            R"({"function":{"description":"在临时隔离环境执行同步 JavaScript，末尾表达式是 JSON 结果。用于计算、检查数据与文本转换。无文件、网络、包和 shell。","name":"run_javascript","parameters":{"additionalProperties":false,"properties":{"code":{"type":"string"}},"required":["code"],"type":"object"}},"type":"function"})");
  // Two separate builds must dump the same text, which shows that building a definition keeps no
  // state between calls.
  EXPECT_EQ(run_javascript_definition().dump(), run_javascript_definition().dump());
}

// The shell named where the definition names one: the program that runs, bash on linux.
TEST(ToolDefinitions, ExecCommandIsWrittenExactly) {
  // The expected description names linux and bash, so this test expects a linux host. The adjacent
  // raw-string pieces join into one literal. The 1 to 120 bound on timeout_seconds matches the
  // range that check_terminal_command enforces.
  EXPECT_EQ(find_tool("exec_command")->definition(ToolOffer{}).dump(),
            R"({"function":{"description":"在用户电脑（linux，bash）运行真实的终端命令，可使用本机程序、编译器、文件系统和网络。)"
            R"(桌面端会按用户所选权限处理授权，直接调用工具即可。返回退出码、标准输出和错误输出；每次使用新的非交互式 shell。",)"
            R"("name":"exec_command","parameters":{"additionalProperties":false,"properties":{"command":{"description":)"
            R"("要执行的命令或多行脚本，最多 64 KiB；可以直接运行生成文件所需的多行脚本。","type":"string"},)"
            R"("input_file_id":{"description":"要转换的本次对话附件或 Markdown 笔记的文件编号。命令通过环境变量 )"
            R"(QUARVEL_INPUT_FILE 读取临时副本，保留原文件扩展名，无需搜索磁盘。","type":"string"},)"
            R"("project":{"description":"全部工作区模式中可指定已注册的工作区 ID 或唯一名称作为起始目录；默认个人目录。)"
            R"(固定工作区中默认使用选中目录。","type":"string"},)"
            R"("timeout_seconds":{"maximum":120,"minimum":1,"type":"integer"}},"required":["command"],"type":"object"}},)"
            R"("type":"function"})");
}

TEST(ToolDefinitions, EmptyParametersAreWrittenAndRequiredKeepsItsOrder) {
  // With no properties and no required names, the empty properties object and the empty required
  // array are still written rather than left out.
  EXPECT_EQ(build_tool_definition("list_skills", "查看", Json::object(), {}).dump(),
            R"({"function":{"description":"查看","name":"list_skills","parameters":{"additionalProperties":false,"properties":{},"required":[],"type":"object"}},"type":"function"})");
  // The properties are given with b before a, and the required list also names b and then a.
  const Json two = build_tool_definition("t", "d", Json{{"b", {{"type", "string"}}}, {"a", {{"type", "string"}}}},
                                         {"b", "a"});
  // The dump lists the properties as a then b, but required stays b then a. This shows that
  // required is written in the order passed, not derived from the properties.
  EXPECT_EQ(two["function"]["parameters"].dump(),
            R"({"additionalProperties":false,"properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["b","a"],"type":"object"})");
}

}  // namespace
}  // namespace quarvel
