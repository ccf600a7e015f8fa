#include "common/text.hpp"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(Utf8, ValidationIsStrict) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},           {"abc", true},          {"学习", true},
      {"\xF0\x9F\x98\x80", true},                   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},                   // U+10FFFF
      {"\xF4\x90\x80\x80", false},                  // above U+10FFFF
      {"\xED\xA0\x80", false},                      // surrogate
      {"\xC0\xAF", false},  {"\xE0\x80\xAF", false}, // overlong
      {"\xE5\xAD", false},  {"\x80", false},  {"\xFF", false},
      // The edges of the standard's table of well-formed sequences.
      {"\xC2\x80", true},   {"\xC1\xBF", false},  {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},  {"\xE0\x9F\xBF", false},  {"\xED\x9F\xBF", true},
      {"\xEE\x80\x80", true},  {"\xEF\xBF\xBF", true},   {"\xF0\x90\x80\x80", true},
      {"\xF0\x8F\xBF\xBF", false},  {"\xF1\x80\x80\x80", true},  {"\xF5\x80\x80\x80", false},
      {"\xE5\xAD\xA6\x80", false},  {"\xF0\x9F\x98", false},  {"\xE5\x41\xA6", false},
      // A bad byte after and inside a run of ASCII read eight at a time.
      {"abcdefgh\xFFijklmnop", false},  {"abcdefghijklmno\x80", false},  {std::string(64, 'a') + "学", true},
      {"\xE5\xAD\xA6x", true},  {"\xE5\xADx", false},  {"abcdefgh\xFF", false},  {"abcdefghijklmnop", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(!first_invalid_utf8(c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(to_valid_utf8("a\xFF" "b\xE5\xAD"), "a\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(first_invalid_utf8("学习"), std::nullopt);
  EXPECT_EQ(first_invalid_utf8("学\xE5\xAD"), 3u);
  EXPECT_EQ(first_invalid_utf8("ab\xC0\xAF\xFF"), 2u);
  EXPECT_EQ(first_invalid_utf8("abcdefgh学ijk\xED\xA0\x80"), 14u);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\n\u3000\u00A0学 习\u2003\r\n"), "学 习");
  EXPECT_EQ(trim_white_space("\u3000\u3000"), "");
  EXPECT_EQ(trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(Utf8, StepsThroughCharactersAndNamesControls) {
  const std::string text = "a\xC2\x85学\xFF";
  std::size_t pos = 0;
  std::u32string seen;
  while (pos < text.size()) seen += next_char(text, pos);
  EXPECT_EQ(seen, U"a\u0085学\uFFFD");
  EXPECT_EQ(pos, text.size());

  for (char32_t c : {U'\0', U'\t', U'\x1F', U'\x7F', U'\x85', U'\x9F'}) EXPECT_TRUE(is_control_char(c)) << +c;
  for (char32_t c : {U' ', U'~', U'\xA0', U'\u200B', U'学'}) EXPECT_FALSE(is_control_char(c)) << +c;
  EXPECT_TRUE(has_control_chars("学\u0085习"));
  EXPECT_FALSE(has_control_chars("学 习\u00A0"));
}

TEST(Utf8, CountsAndCutsRespectCharacterBoundaries) {
  const std::string mixed = "a学\xF0\x9F\x98\x80z";  // 1 + 3 + 4 + 1 bytes; 4 chars; 5 UTF-16 units
  EXPECT_EQ(count_chars(mixed), 4u);
  EXPECT_EQ(utf16_length(mixed), 5u);

  struct Cut {
    std::size_t limit;
    std::string bytes, chars, utf16;
  };
  const Cut cuts[] = {
      {0, "", "", ""},
      {1, "a", "a", "a"},
      {2, "a", "a学", "a学"},
      {3, "a", "a学\xF0\x9F\x98\x80", "a学"},  // a surrogate pair is never split
      {4, "a学", "a学\xF0\x9F\x98\x80z", "a学\xF0\x9F\x98\x80"},
      {8, "a学\xF0\x9F\x98\x80", mixed, mixed},
      {100, mixed, mixed, mixed},
  };
  for (const auto& c : cuts) {
    EXPECT_EQ(prefix_bytes(mixed, c.limit), c.bytes) << c.limit;
    EXPECT_EQ(prefix_chars(mixed, c.limit), c.chars) << c.limit;
    EXPECT_EQ(prefix_utf16(mixed, c.limit), c.utf16) << c.limit;
  }
}

TEST(Utf8, CutsWithEllipsisStayWithinTheirBudget) {
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "学";
  const std::string cut = cut_text(chinese, 256);
  EXPECT_EQ(cut.size(), 255u);  // 84 characters and the ellipsis
  EXPECT_EQ(count_chars(cut), 85u);
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_EQ(cut_text("short", 5), "short");
  EXPECT_EQ(cut_text("abcdef", 2), "…");

  EXPECT_EQ(cut_text_middle("0123456789", 10), "0123456789");
  EXPECT_EQ(cut_text_middle("0123456789", 9), "012…789");
  EXPECT_EQ(cut_text_middle("学习伙伴学习", 9), "学…习");

  EXPECT_EQ(cut_chars("学习伙伴", 4), "学习伙伴");
  EXPECT_EQ(cut_chars("学习伙伴", 3), "学习伙…");
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

TEST(ToLowerCase, FollowsUnicodeCaseAndMakesTwoCharactersOfDottedCapitalI) {
  struct Case {
    const char* text;
    const char* lowered;
  };
  const Case cases[] = {
      {"LEARNING Goal", "learning goal"},
      {"ÀÉÎ ΣΑΣ Ж", "àéî σασ ж"},
      {"ＡＢＣ", "ａｂｃ"},            // full-width letters
      {"𐐀", "𐐨"},                    // outside the Basic Multilingual Plane
      {"LEARN\u0130NG", "learni\u0307ng"},  // İ: "i" and a combining dot above
      {"创建学习目标，每周三小时", "创建学习目标，每周三小时"},
      {"don't \"Q\"？", "don't \"q\"？"},
      {"a\xff" "B", "a\uFFFD" "b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower_case(c.text), c.lowered) << c.text;
}

}  // namespace
}  // namespace quarvel
