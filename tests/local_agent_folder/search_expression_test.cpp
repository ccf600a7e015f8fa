// The rewriting of grep's patterns: what it leaves alone. What the rewritten classes match is
// tested through grep itself (folder_search_test.cpp).
#include "local_agent_folder/search_expression.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

TEST(UnicodeClasses, APatternWithoutTheSixClassesIsLeftAsWritten) {
  const std::vector<std::string> patterns = {
      "uninitialized_copy_n",
      R"(\bstatic_assert\(.*sizeof\.\.\.)",
      R"(a\\w\\d\\s)",             // escaped backslashes
      R"(\Q\w to the end)",         // a literal never closed
      R"([a-z\]\-\\w])",            // an escaped "]" and "-", an escaped backslash
      R"(\p{Han}\pL\P{Nd}[\p{Greek}\PL])",
      R"([[:word:]][[:^space:]][[:digit:]x])",
      R"((?i)k{2,3}|(?P<name>x)|\x{5C}w|\x5Cw|\0w|\101)",
      R"([\w)",                     // never closed: RE2 refuses it as written
      R"([a-\w])",                  // a class as a range end: RE2 refuses it as written
      "\\",
      "中文，标点。",
  };
  for (const std::string& pattern : patterns) EXPECT_EQ(with_unicode_classes(pattern), pattern) << pattern;

  // After a literal's end the classes are read again.
  const std::string literal_then_class = with_unicode_classes(R"(\Q\w\E\w)");
  EXPECT_TRUE(literal_then_class.starts_with(R"(\Q\w\E[)")) << literal_then_class;
}

}  // namespace
}  // namespace quarvel
