// Relative paths as the model gives them, checked before anything is opened.
#include "local_agent_folder/relative_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_of.hpp"

namespace quarvel {
namespace {

// Every refused path must fail with exactly this text, so a row refused with any other message
// still fails the table.
constexpr const char* kPathRule = "请使用工作文件夹内的相对路径，子目录用 / 分隔。";

// Joins `times` copies of `piece`, so zero gives an empty string; lengths count bytes, and each
// "汉" adds three.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `parts` parts of `each` bytes joined by "/".
std::string path_of(std::size_t parts, std::size_t each) {
  // For example, path_of(3, 2) gives "aa/aa/aa": parts times each bytes plus parts minus one
  // slashes, 8 bytes here.
  std::string path;
  for (std::size_t i = 0; i < parts; ++i) {
    if (i > 0) path += "/";
    path += repeat("a", each);
  }
  return path;
}

// One row of the table: `name` labels failures through SCOPED_TRACE, and `accepted` says whether
// splitting must succeed.
struct PathCase {
  const char* name;
  std::string path;
  bool accepted;
};

TEST(SplitRelativePath, AcceptsOrRefusesEachPathOfTheTable) {
  // Three UTF-8 bytes per character: 85 characters make 255 bytes and 86 make 258, on either side
  // of the 255-byte part limit.
  const std::string chinese85 = repeat("汉", 85);  // 255 bytes
  const std::vector<PathCase> cases = {
      {"plain", "a/b.txt", true},
      {"absolute", "/a", false},
      {"trailing slash", "a/", false},
      {"double slash", "a//b", false},
      {"empty", "", false},
      {"dot first", "./a", false},
      {"dot dot inside", "a/../b", false},
      {"dot dot", "..", false},
      {"dot alone", ".", false},
      {"drive", "C:/x", false},
      {"backslash", "a\\b", false},
      {"colon", "a:b", false},
      {"each forbidden character", "a<b", false},
      {"greater", "a>b", false},
      {"quote", "a\"b", false},
      {"pipe", "a|b", false},
      {"question mark", "a?b", false},
      {"star", "a*b", false},
      {"con", "con", false},
      {"nul with extension", "nul.txt", false},
      {"COM1 with extension", "COM1.log", false},
      {"lpt superscript two", "lpt\u00B2", false},
      {"COM superscript one", "Com\u00B9.md", false},
      {"LPT superscript three", "LPT\u00B3", false},
      {"conin$", "CONIN$.txt", false},
      {"conout$", "conout$", false},
      {"device name deeper", "docs/aux.md", false},
      {"ends with a dot", "notes.", false},
      {"ends with a space", "notes ", false},
      {"NUL byte", std::string("a\0b", 3), false},
      {"tab", "a\tb", false},
      {"DEL", "a\x7f" "b", false},
      {"C1 control U+0085", "a\u0085b", false},
      {"not UTF-8", "a\xff" "b", false},
      {"COM0", "COM0", true},
      {"COM10", "COM10", true},
      {"CONSOLE.md", "CONSOLE.md", true},
      {"aux1.txt", "aux1.txt", true},
      {"LPT", "LPT", true},
      {"dot file", ".gitignore", true},
      {"space inside", "my notes/a b.md", true},
      {"part of 255 bytes", repeat("a", 255), true},
      {"part of 256 bytes", repeat("a", 256), false},
      {"85 Chinese characters", chinese85, true},
      {"86 Chinese characters", chinese85 + "汉", false},
      // 64 parts of 31 bytes and 63 slashes: exactly 2,048 bytes.
      {"2,048 bytes in 64 parts", path_of(64, 31) + "a", true},
      {"2,049 bytes", path_of(64, 31) + "aa", false},
      {"64 parts", path_of(64, 1), true},
      {"65 parts", path_of(65, 1), false},
  };
  // All rows run even after one fails, and the trace names the failing row.
  for (const PathCase& row : cases) {
    SCOPED_TRACE(row.name);
    auto split = split_relative_path(row.path);
    if (row.accepted) {
      // Streaming the error text shows why an accepted path was refused.
      EXPECT_TRUE(split.has_value()) << split.error();
    } else {
      EXPECT_EQ(test::error_of(split), kPathRule);
    }
  }
  // Confirms the arithmetic of the 2,048-byte rows: 64 × 31 + 63 slashes is 2,047 bytes, and the
  // extra "a" makes 2,048.
  EXPECT_EQ(path_of(64, 31).size() + 1, 2048u);
}

TEST(SplitRelativePath, GivesThePartsInOrder) {
  // Non-ASCII, digit-only and space-holding parts come back unchanged and in path order.
  auto split = split_relative_path("笔记/2024/a b.md");
  ASSERT_TRUE(split.has_value()) << split.error();
  EXPECT_EQ(*split, (std::vector<std::string>{"笔记", "2024", "a b.md"}));
}

}  // namespace
}  // namespace quarvel
