#include "common/titles.hpp"
#include "support/page_texts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarvel {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(CheckTitle, AcceptsOneToOneHundredTwentyCharactersInAnyScript) {
  const std::string units[] = {
      "a",                 // Latin, 1 byte
      "é",                 // Latin with a diacritic, 2 bytes
      "学",                // CJK, 3 bytes
      "\xF0\x9F\x98\x80",  // emoji U+1F600, 4 bytes, 2 UTF-16 units
      "\xF0\xA0\x80\x80",  // CJK extension B U+20000
  };
  for (const auto& unit : units) {
    for (std::size_t n : {1u, 2u, 119u, 120u}) {
      const std::string title = repeat(unit, n);
      EXPECT_EQ(check_title(title), title) << unit << " x" << n;
    }
    auto refused = check_title(repeat(unit, 121));
    ASSERT_FALSE(refused) << unit;
    EXPECT_EQ(refused.error(), "标题需要 1 至 120 个字符");
  }
  // Mixed scripts, counted in scalar values.
  const std::string mixed = repeat("a学\xF0\x9F\x98\x80", 40);  // 120 characters
  EXPECT_EQ(check_title(mixed), mixed);
  EXPECT_FALSE(check_title(mixed + "z"));
}

TEST(CheckTitle, TrimsUnicodeWhiteSpaceBeforeCounting) {
  struct Case {
    std::string input;
    std::optional<std::string> trimmed;  // nullopt: refused
  };
  const std::string full = repeat("学", 120);
  const Case cases[] = {
      {"  学习笔记  ", "学习笔记"},
      {"\u3000学习\u3000", "学习"},
      {"\t\r\n Notes \u00A0", "Notes"},
      {"a  b", "a  b"},  // inner spaces stay
      {"\u2003" + full + "\u3000\u3000", full},  // 120 after trimming
      {" " + full + "学", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"     ", std::nullopt},
      {"\u3000", std::nullopt},
      {"\u3000 \u3000\t\n", std::nullopt},
      {"\u00A0\u2028\u205F", std::nullopt},
      {"\u200B", "\u200B"},  // zero-width space is not White_Space: one character
  };
  for (const auto& c : cases) {
    const auto result = check_title(c.input);
    if (c.trimmed) {
      EXPECT_EQ(result, *c.trimmed) << c.input;
    } else {
      ASSERT_FALSE(result) << c.input;
      EXPECT_EQ(result.error(), test::texts::kTitleRule);
    }
  }
}

TEST(CheckTitle, RefusesInvalidUtf8WithTheSameText) {
  for (const std::string bad : {"\xFF", "abc\xE5\xAD", "\xC0\xAF", "\xED\xA0\x80", " \x80 "}) {
    const auto result = check_title(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "标题需要 1 至 120 个字符");
  }
}

}  // namespace
}  // namespace quarvel
