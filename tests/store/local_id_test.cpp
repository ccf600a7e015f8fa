// Chat and turn ids as the store accepts them.
#include "store/local_id.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

TEST(CheckLocalId, AcceptsOnlyTheLowerCaseHyphenatedFormOfAnyUuid) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Any version digit and any variant digit is accepted, the nil id too. Only the lower-case
  // 8-4-4-4-12 form with hyphens passes, with nothing before or after it.
  const std::vector<Case> cases = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0f8fad5b-d9cb-169f-a165-70867728950e", true},  // version 1
      {"0f8fad5b-d9cb-769f-c165-70867728950e", true},  // version 7, another variant
      {"00000000-0000-0000-0000-000000000000", true},  // nil
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"0f8fad5b-d9cb-469F-a165-70867728950e", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e ", false},
      {"../8fad5b-d9cb-469f-a165-70867728950e", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto checked = check_local_id(c.text);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.text;
    // The error text is only checked for ids that were expected to be refused and were; an id
    // refused by mistake already fails the check above.
    if (!c.accepted && !checked) {
      EXPECT_EQ(checked.error(), "本机对话标识无效") << c.text;
    }
  }
}

}  // namespace
}  // namespace quarvel
