#include "updates/semantic_version.hpp"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(SemanticVersion, ParsesOnlyTheStrictForm) {
  for (const char* good : {"0.6.10", "1.2.3-alpha.1", "1.2.3+build.007", "1.2.3-rc-1+x", "18446744073709551615.0.0",
                           "1.0.0-0.3.7", "1.0.0-x-y-z.--"}) {
    auto version = SemanticVersion::parse(good);
    ASSERT_TRUE(version.has_value()) << good;
    EXPECT_EQ(version->text(), good);
  }
  for (const char* bad : {"", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                          "1.2.3-a..b", "1.2.3-é", "18446744073709551616.0.0", " 1.2.3", "1.2.3 ", "1.-2.3"}) {
    EXPECT_FALSE(SemanticVersion::parse(bad).has_value()) << bad;
  }
}

TEST(SemanticVersion, PrecedenceFollowsSemverAndIgnoresBuild) {
  // Each is lower than the next.
  const std::vector<const char*> ascending = {"0.6.9",          "0.6.10-alpha",   "0.6.10-alpha.1", "0.6.10-alpha.beta",
                                              "0.6.10-beta",    "0.6.10-beta.2",  "0.6.10-beta.11", "0.6.10-rc.1",
                                              "0.6.10",         "0.6.11",         "0.7.0",          "1.0.0",
                                              "1.0.1-99999999999999999999999",    "1.0.1-a"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto lower = SemanticVersion::parse(ascending[i]);
    auto higher = SemanticVersion::parse(ascending[i + 1]);
    ASSERT_TRUE(lower && higher) << ascending[i] << " " << ascending[i + 1];
    EXPECT_EQ(compare_precedence(*lower, *higher), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_precedence(*higher, *lower), std::strong_ordering::greater);
  }
  auto plain = SemanticVersion::parse("1.2.3");
  auto built = SemanticVersion::parse("1.2.3+9");
  EXPECT_EQ(compare_precedence(*plain, *built), std::strong_ordering::equal);
  EXPECT_NE(*plain, *built) << "equality sees every part";
  EXPECT_EQ(without_v_prefix("vv1.2.3"), "1.2.3");
}

}  // namespace
}  // namespace quarvel
