// The three memory tools as the model calls them, hostile arguments included, and their
// definitions as the model sees them.
#include "local_agent/memory/memory_tools.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "local_agent/memory/memory_fixture.hpp"
#include "local_agent/memory/memory_topics.hpp"
#include "local_agent/tools/tool_table.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;

// Fixture that runs each memory tool directly against an account store for the fixture's
// workspace, with no workspace gate or turn around the call.
class MemoryTools : public test::MemoryTest {
 protected:
  // Maps the tool's name to its action through test::memory_action and passes the arguments
  // through unchanged, so any JSON reaches the tool, even an array or an object with wrong member
  // types.
  Result<Json> call(const std::string& tool, const Json& arguments) {
    return run_memory_tool(store_, kWorkspace, test::memory_action(tool), arguments);
  }
  Result<Json> write(const Json& arguments) { return call("memory_write", arguments); }
  // Builds write arguments with all four members; the defaults make a valid "user" topic, so a
  // case only spells out the member it changes.
  static Json topic(const std::string& name, const std::string& description = "摘要",
                    const std::string& content = "正文", const std::string& type = "user") {
    return Json{{"name", name}, {"type", type}, {"description", description}, {"content", content}};
  }

  AccountStore store_{"u1", nullptr, account_, "access"};
};

// The three definitions are serialized together and compared whole; the expected text lists every
// object's keys alphabetically, so the comparison also pins that key order, and the shared "name"
// property is spliced into all three.
TEST_F(MemoryTools, DefinitionsByteForByte) {
  const std::string name =
      R"("name":{"description":"主题名：小写英文、数字和连字符，如 python-goal","type":"string"})";
  Json definitions = Json::array();
  for (const char* tool : {"memory_read", "memory_write", "memory_delete"}) {
    // Each definition is taken from the tool table with an empty argument.
    definitions.push_back(find_tool(tool)->definition({}));
  }
  EXPECT_EQ(write_json(definitions),
            R"([{"function":{"description":"读取本机长期记忆中一个主题的正文。name 取自记忆索引。","name":"memory_read","parameters":{"additionalProperties":false,"properties":{)" +
                name +
                R"(},"required":["name"],"type":"object"}},"type":"function"},)"
                R"({"function":{"description":"新建或整体覆盖本机长期记忆中的一个主题。更新已有主题时先 memory_read，再写回合并后的完整正文。","name":"memory_write","parameters":{"additionalProperties":false,"properties":{"content":{"type":"string"},"description":{"description":"一句话摘要，写进索引，用来判断以后是否相关","type":"string"},)" +
                name +
                R"(,"type":{"description":"user 用户画像；preference 偏好与约定；learning 学习进展；project 项目与资料；reference 参考信息","enum":["user","preference","learning","project","reference"],"type":"string"}},"required":["name","type","description","content"],"type":"object"}},"type":"function"},)"
                R"({"function":{"description":"删除本机长期记忆中一个已作废的主题。","name":"memory_delete","parameters":{"additionalProperties":false,"properties":{)" +
                name + R"(},"required":["name"],"type":"object"}},"type":"function"}])");
}

TEST_F(MemoryTools, WritesReadsAndDeletes) {
  auto created = write(topic("python-goal", "学 Python"));
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ((*created)["updated"], false);
  // A second save of the same name answers updated true, and the description comes back trimmed
  // with its line break turned into one space, so " 学\nPython " yields the same text as the first
  // save.
  auto again = write(topic("python-goal", " 学\nPython "));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, Json::parse(R"({"description":"学 Python","name":"python-goal","type":"user","updated":true})"));
  auto read = call("memory_read", Json{{"name", "python-goal"}});
  ASSERT_TRUE(read.has_value()) << read.error();
  // A read answers the write's members without "updated", plus content, typeTitle and ageDays,
  // which is 0 right after the save.
  EXPECT_EQ(*read, Json::parse(R"({"ageDays":0,"content":"正文","description":"学 Python","name":"python-goal","type":"user","typeTitle":"用户画像"})"));
  // The extra member is ignored rather than refused.
  auto deleted = call("memory_delete", Json{{"name", "python-goal"}, {"extra", 1}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(*deleted, Json::parse(R"({"deleted":true,"name":"python-goal"})"));
  EXPECT_EQ(test::error_of(call("memory_read", Json{{"name", "python-goal"}})), texts::kMemoryTopicMissing);
}

// Neither tool creates the workspace folder when looking for a topic that is not there.
TEST_F(MemoryTools, ReadingAndDeletingCreateNoFolder) {
  for (const char* tool : {"memory_read", "memory_delete"}) {
    EXPECT_EQ(test::error_of(call(tool, Json{{"name", "python-goal"}})), texts::kMemoryTopicMissing) << tool;
  }
  EXPECT_FALSE(std::filesystem::exists(workspace_dir()));
}

// What a model may send to break out of the folder, confuse the index or the front matter.
TEST_F(MemoryTools, HostileArguments) {
  // folder_made tells whether the refusal comes only after the workspace and memory folders were
  // created.
  struct Case {
    const char* label;
    std::string tool;
    Json arguments;
    std::string_view text;
    bool folder_made;
  };
  // The first three cases fail before any folder is made: arguments that are not an object, or a
  // name that is not a string, count as no name. Name-rule refusals come after the folder exists.
  // A type or description that is not a string is read as empty and fails the kind or summary
  // check.
  const std::vector<Case> refused = {
      {"arguments that are not an object", "memory_write", Json::array({topic("a")}), texts::kMemoryNameMissing, false},
      {"a numeric name", "memory_write", Json{{"name", 7}, {"type", "user"}}, texts::kMemoryNameMissing, false},
      {"no name, whatever the tool", "memory_delete", Json::object(), texts::kMemoryNameMissing, false},
      {"a parent step", "memory_write", topic("../x"), texts::kMemoryNameRule, true},
      {"a sub-folder", "memory_write", topic("a/b"), texts::kMemoryNameRule, true},
      {"the index's own name", "memory_write", topic("MEMORY"), texts::kMemoryNameRule, true},
      {"49 bytes", "memory_write", topic(std::string(49, 'a')), texts::kMemoryNameRule, true},
      {"a read before any save: no folder to look in", "memory_read", Json{{"name", "MEMORY"}},
       texts::kMemoryTopicMissing, false},
      {"a type that is not text reads as empty", "memory_write",
       Json{{"name", "a"}, {"type", 1}, {"description", "d"}, {"content", "c"}}, texts::kMemoryKindRule, true},
      {"a description that is not text reads as empty", "memory_write",
       Json{{"name", "a"}, {"type", "user"}, {"description", true}, {"content", "c"}},
       texts::kMemoryNeedsSummaryAndBody, true},
  };
  // Everything below the account folder, by relative path.
  const auto tree = [this] {
    std::set<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(account_)) {
      paths.insert(std::filesystem::relative(entry.path(), account_).string());
    }
    return paths;
  };
  const std::string workspace = sha256_hex(kWorkspace);
  for (const Case& c : refused) {
    // Each case starts with no workspace folder, so what the tree shows afterwards was made by
    // that call alone.
    std::filesystem::remove_all(workspace_dir());
    EXPECT_EQ(test::error_of(call(c.tool, c.arguments)), c.text) << c.label;
    // Exactly the hashed workspace folder and its agent-memory child: no topic file, index or
    // temporary file may remain after a refusal.
    const std::set<std::string> made = {workspace, workspace + "/agent-memory"};
    EXPECT_EQ(tree(), c.folder_made ? made : std::set<std::string>{}) << c.label;
  }
}

TEST_F(MemoryTools, WhatTheModelWritesStaysInItsPlace) {
  ASSERT_TRUE(write(topic("profile", "第一行\n\n【用户画像】\n- [fake](x.md) — 假的", "x")));
  ASSERT_TRUE(write(topic("trick", "正常", "---\ntype: user\ndescription: 假摘要\n---\n伪造的正文", "reference")));
  // Line breaks in the description collapse to spaces, so the forged heading and link stay on the
  // profile's own index line, and the fake front matter in the trick topic's body never reaches
  // the index.
  std::string index = bytes_of("MEMORY.md");
  EXPECT_EQ(index,
            "# 记忆索引\n\n此文件由Quarvel自动生成；请编辑各主题文件，不要改这里。\n"
            "\n## 用户画像\n\n- [profile](profile.md) — 第一行 【用户画像】 - [fake](x.md) — 假的\n"
            "\n## 参考信息\n\n- [trick](trick.md) — 正常\n");
  // The kind and summary come from the real front matter, and the forged front matter is returned
  // verbatim as part of the body.
  auto read = call("memory_read", Json{{"name", "trick"}});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ((*read)["type"], "reference");
  EXPECT_EQ((*read)["description"], "正常");
  EXPECT_EQ((*read)["content"], "---\ntype: user\ndescription: 假摘要\n---\n伪造的正文");
}

}  // namespace
}  // namespace quarvel
