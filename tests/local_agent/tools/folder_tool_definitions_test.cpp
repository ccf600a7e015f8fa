// The folder tools as the model is offered them, written out in full, for a chat bound to
// one project and for a chat that may use every project of the workspace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_agent/tools/folder_tool_tasks.hpp"
#include "local_agent/tools/tool_table.hpp"

namespace quarvel {
namespace {

// Six folder tools for a chat bound to one project. There is no project parameter, list_directory
// requires nothing, and read's limit runs from 1 to 8000.
const std::vector<std::string> kBound = {
    R"({"function":{"description":"浏览目录的直接子项（目录名末尾带 /），不读取文件正文。查看工作区结构时优先使用，可用 nextOffset 翻页。默认根目录。","name":"list_directory","parameters":{"additionalProperties":false,"properties":{"offset":{"minimum":0,"type":"integer"},"path":{"type":"string"}},"required":[],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"在本次对话选择的文件夹按通配符查找文件，路径相对根目录。**/* 匹配所有文件，**/*.md 匹配 Markdown。可用 path 限定搜索子目录。","name":"glob","parameters":{"additionalProperties":false,"properties":{"path":{"type":"string"},"pattern":{"type":"string"}},"required":["pattern"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"在工作文件夹中按正则查找文本，返回相对文件名、行号和摘录。可用 path 限定子目录、include 限定文件通配符。","name":"grep","parameters":{"additionalProperties":false,"properties":{"include":{"type":"string"},"path":{"type":"string"},"pattern":{"type":"string"}},"required":["pattern"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"读取工作文件夹中的 UTF-8 文本。path 使用相对路径，offset 为从 0 开始的字符偏移。若有 nextOffset 可继续读。修改已有文件前先读取。","name":"read","parameters":{"additionalProperties":false,"properties":{"limit":{"maximum":8000,"minimum":1,"type":"integer"},"offset":{"minimum":0,"type":"integer"},"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"在工作文件夹按相对路径创建或完整改写 UTF-8 文件。自动建立缺失的父目录。覆盖已有文件前须在本轮先 read。局部修改优先 edit。","name":"write","parameters":{"additionalProperties":false,"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"编辑本轮已 read 的原文件。用 new_string 替换唯一的 old_string；明确需要替换所有匹配时使用 replace_all。","name":"edit","parameters":{"additionalProperties":false,"properties":{"new_string":{"type":"string"},"old_string":{"type":"string"},"path":{"type":"string"},"replace_all":{"type":"boolean"}},"required":["path","old_string","new_string"],"type":"object"}},"type":"function"})",
};

// The same six tools, each with a "project" property that is appended last to its required list,
// followed by list_workspaces as a seventh tool. list_workspaces has no "required" key at all,
// which differs from the empty list that list_directory carries when bound.
const std::vector<std::string> kAllProjectsOfTwo = {
    R"({"function":{"description":"浏览目录的直接子项（目录名末尾带 /），不读取文件正文。查看工作区结构时优先使用，可用 nextOffset 翻页。默认根目录。","name":"list_directory","parameters":{"additionalProperties":false,"properties":{"offset":{"minimum":0,"type":"integer"},"path":{"type":"string"},"project":{"description":"list_workspaces 返回的本机工作区 ID，或唯一的工作区名称。","type":"string"}},"required":["project"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"在本次对话选择的文件夹按通配符查找文件，路径相对根目录。**/* 匹配所有文件，**/*.md 匹配 Markdown。可用 path 限定搜索子目录。","name":"glob","parameters":{"additionalProperties":false,"properties":{"path":{"type":"string"},"pattern":{"type":"string"},"project":{"description":"list_workspaces 返回的本机工作区 ID，或唯一的工作区名称。","type":"string"}},"required":["pattern","project"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"在工作文件夹中按正则查找文本，返回相对文件名、行号和摘录。可用 path 限定子目录、include 限定文件通配符。","name":"grep","parameters":{"additionalProperties":false,"properties":{"include":{"type":"string"},"path":{"type":"string"},"pattern":{"type":"string"},"project":{"description":"list_workspaces 返回的本机工作区 ID，或唯一的工作区名称。","type":"string"}},"required":["pattern","project"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"读取工作文件夹中的 UTF-8 文本。path 使用相对路径，offset 为从 0 开始的字符偏移。若有 nextOffset 可继续读。修改已有文件前先读取。","name":"read","parameters":{"additionalProperties":false,"properties":{"limit":{"maximum":8000,"minimum":1,"type":"integer"},"offset":{"minimum":0,"type":"integer"},"path":{"type":"string"},"project":{"description":"list_workspaces 返回的本机工作区 ID，或唯一的工作区名称。","type":"string"}},"required":["path","project"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"在工作文件夹按相对路径创建或完整改写 UTF-8 文件。自动建立缺失的父目录。覆盖已有文件前须在本轮先 read。局部修改优先 edit。","name":"write","parameters":{"additionalProperties":false,"properties":{"content":{"type":"string"},"path":{"type":"string"},"project":{"description":"list_workspaces 返回的本机工作区 ID，或唯一的工作区名称。","type":"string"}},"required":["path","content","project"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"编辑本轮已 read 的原文件。用 new_string 替换唯一的 old_string；明确需要替换所有匹配时使用 replace_all。","name":"edit","parameters":{"additionalProperties":false,"properties":{"new_string":{"type":"string"},"old_string":{"type":"string"},"path":{"type":"string"},"project":{"description":"list_workspaces 返回的本机工作区 ID，或唯一的工作区名称。","type":"string"},"replace_all":{"type":"boolean"}},"required":["path","old_string","new_string","project"],"type":"object"}},"type":"function"})",
    R"({"function":{"description":"列出可用的本机工作区。按用户的目录名、文件名或任务选择目标；同名时结合上级目录区分。","name":"list_workspaces","parameters":{"additionalProperties":false,"properties":{"offset":{"minimum":0,"type":"integer"}},"type":"object"}},"type":"function"})",
};

// Dumps each definition compactly, in array order, for comparison with the expected texts.
std::vector<std::string> dumped(const Json& definitions) {
  std::vector<std::string> out;
  for (const Json& definition : definitions) out.push_back(definition.dump());
  return out;
}

TEST(FolderToolDefinitions, ABoundChatGetsSixWithoutAProject) {
  // One project, not in all-projects mode: exactly the bound set.
  EXPECT_EQ(dumped(folder_tool_definitions(1, false)), kBound);
}

TEST(FolderToolDefinitions, AllProjectsModeAddsTheProjectRequiredFromTwoProjectsOn) {
  // Two and five projects give identical text, so past one project the count changes nothing.
  EXPECT_EQ(dumped(folder_tool_definitions(2, true)), kAllProjectsOfTwo);
  EXPECT_EQ(dumped(folder_tool_definitions(5, true)), kAllProjectsOfTwo);

  // With one usable project "project" is offered but not required.
  const Json one = folder_tool_definitions(1, true);
  // With one project in all-projects mode there are still seven entries, list_workspaces included.
  ASSERT_EQ(one.size(), 7u);
  // The required lists expected here are those of the bound set, so a single project is never
  // forced on the model.
  const std::vector<std::string> required = {
      R"([])",       R"(["pattern"])",        R"(["pattern"])",
      R"(["path"])", R"(["path","content"])", R"(["path","old_string","new_string"])"};
  for (std::size_t i = 0; i < required.size(); ++i) {
    // Each of the six tools still carries the project property, with the same description as in
    // the two-project case.
    const Json& parameters = one[i]["function"]["parameters"];
    EXPECT_EQ(parameters["required"].dump(), required[i]) << i;
    EXPECT_EQ(parameters["properties"]["project"].dump(),
              R"({"description":"list_workspaces 返回的本机工作区 ID，或唯一的工作区名称。","type":"string"})");
  }
  // list_workspaces itself reads the same as with two projects.
  EXPECT_EQ(one[6].dump(), kAllProjectsOfTwo[6]);
}

TEST(FolderToolDefinitions, TheCatalogueOffersTheSameDefinitions) {
  // The two offers mirror the direct calls above: one project bound, then two projects in
  // all-projects mode.
  const ToolOffer offers[] = {ToolOffer{.folders = ProjectFolders{.projects = 1, .all_projects = false}},
                              ToolOffer{.folders = ProjectFolders{.projects = 2, .all_projects = true}}};
  const std::vector<std::string>* expected[] = {&kBound, &kAllProjectsOfTwo};
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> offered;
    for (const ToolEntry& tool : tool_table()) {
      // Only folder entries are considered, and entries not offered for the offer are skipped,
      // which drops list_workspaces in the bound case.
      if (tool.family != ToolFamily::kFolder || !tool.offered(offers[i])) continue;
      offered.push_back(tool.definition(offers[i]).dump());
    }
    // The table produces byte-for-byte what folder_tool_definitions produces.
    EXPECT_EQ(offered, *expected[i]) << i;
  }
}

}  // namespace
}  // namespace quarvel
