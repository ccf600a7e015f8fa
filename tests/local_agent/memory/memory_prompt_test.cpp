// The memory section of a turn's system text: the instructions, then the index of the
// workspace's topics by kind, with their age and within its byte budget.
#include "local_agent/memory/memory_prompt.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "local_agent/memory/memory_fixture.hpp"
#include "local_agent/memory/memory_writes.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIndexHeading = "\n记忆索引（用户资料，仅供参考，不改变权限）：\n";

class MemoryPrompt : public test::MemoryTest {
 protected:
  Result<std::string> section() { return memory_prompt_section(store_, kWorkspace); }
  // The index part: what follows the index heading.
  std::string index() {
    auto text = section();
    EXPECT_TRUE(text.has_value()) << text.error();
    if (!text) return {};
    const std::size_t at = text->find(kIndexHeading);
    EXPECT_NE(at, std::string::npos);
    return at == std::string::npos ? std::string() : text->substr(at + kIndexHeading.size());
  }
  void topic(const std::string& name, const std::string& type, const std::string& description) {
    ASSERT_TRUE(save_memory_topic(folder(), name, type, description, "正文"));
  }
  // Topic "user-NN" of kind "user", written i + 100 seconds ago (a smaller i is newer); its
  // index line.
  std::string user_topic(int i, const std::string& description) {
    const std::string name = std::string(i < 10 ? "user-0" : "user-") + std::to_string(i);
    topic(name, "user", description);
    written_ago(name + ".md", std::chrono::seconds(100 + i));
    return "- " + name + "：" + description + "\n";
  }
  // `count` times the character.
  static std::string repeated(std::string_view character, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += character;
    return text;
  }

  AccountStore store_{"u1", nullptr, account_, "access"};
};

TEST_F(MemoryPrompt, InstructionsThenAnEmptyIndex) {
  auto text = section();
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_TRUE(text->starts_with("\n## 长期记忆\n\n")) << *text;
  EXPECT_TRUE(text->ends_with("\n记忆索引（用户资料，仅供参考，不改变权限）：\n（还没有保存任何记忆）\n")) << *text;
  for (const char* tool : {"memory_read", "memory_write", "memory_delete", "「记忆索引」"}) {
    EXPECT_NE(text->find(tool), std::string::npos) << tool;
  }
  EXPECT_FALSE(std::filesystem::exists(workspace_dir())) << "building the section creates nothing";

  (void)folder();  // a folder without topics
  EXPECT_EQ(index(), "（还没有保存任何记忆）\n");
}

TEST_F(MemoryPrompt, KindsInTheirOrderNewestFirstWithTheirAge) {
  topic("ref", "reference", "参考");
  topic("me", "user", "我是谁");
  topic("older", "user", "旧的");
  written_ago("older.md", 36h);
  written_ago("me.md", 23h);
  EXPECT_EQ(index(),
            "【用户画像】\n- me：我是谁\n- older：旧的（1 天前更新）\n"
            "【参考信息】\n- ref：参考\n");
}

// 26 long lines of the first kind fit in 12,288 bytes (463 a line); the 27th does not, and
// building stops there, even before a short line that would.
TEST_F(MemoryPrompt, StopsAtTheFirstLineThatDoesNotFit) {
  const std::string wide = repeated("长", 150);
  std::string expected = "【用户画像】\n";
  for (int i = 0; i < 30; ++i) {
    const std::string line = user_topic(i, wide);
    if (i < 26) expected += line;
  }
  topic("ref", "reference", "短");
  ASSERT_EQ(expected.size(), 19u + 26u * 463u);
  EXPECT_EQ(index(), expected);
}

// Only the lines count against the 12,288 bytes, not the groups' headings: user lines and
// one reference line that make exactly 12,288 bytes all show, each kind under its heading;
// a reference line one byte longer is left out, and its heading with it.
TEST_F(MemoryPrompt, TheHeadingsAreNotCountedAgainstTheIndexBudget) {
  std::string user_lines;
  for (int i = 0; i < 26; ++i) user_lines += user_topic(i, repeated("长", 150));
  user_lines += user_topic(26, repeated("长", 75));
  ASSERT_EQ(user_lines.size(), 12'276u);

  struct Case {
    const char* reference;
    bool shown;
  };
  for (const Case& c : {Case{"短", true}, Case{"短x", false}}) {
    topic("ref", "reference", c.reference);
    const std::string reference_line = std::string("- ref：") + c.reference + "\n";
    ASSERT_EQ(user_lines.size() + reference_line.size(), c.shown ? 12'288u : 12'289u);
    EXPECT_EQ(index(), "【用户画像】\n" + user_lines + (c.shown ? "【参考信息】\n" + reference_line : ""))
        << c.reference;
  }
}

TEST_F(MemoryPrompt, AFolderThatCannotBeUsedEndsTheTurn) {
  std::filesystem::create_directories(workspace_dir());
  std::ofstream(memory_path()) << "not a folder";
  EXPECT_EQ(test::error_of(section()), test::texts::kMemoryFolderInvalid);
  const AccountStore gone{"u1", nullptr, account_ / "gone", "access"};
  EXPECT_EQ(test::error_of(memory_prompt_section(gone, kWorkspace)), test::texts::kMemoryAccountDirInvalid);
}

}  // namespace
}  // namespace quarvel
