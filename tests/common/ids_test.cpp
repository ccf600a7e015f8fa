/*
 * Tests the id helpers in common/ids.hpp. new_uuid_text must give lower-case, 36-character version
 * 4 UUID text that does not repeat and whose free digits vary. is_canonical_uuid_v4 and
 * parses_as_uuid are checked against one table of accepted and refused spellings.
 * canonical_uuid_text must turn every accepted spelling into the one lower-case hyphenated form,
 * and give nullopt for the rest. random_alphanumeric must draw only letters and digits, and over
 * enough draws must reach all 62 of them.
 */
#include "common/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quarvel {
namespace {

// Each of the 1000 ids is checked on its own, and the set then catches repeats across them.
TEST(NewUuidText, MakesCanonicalVersion4Ids) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_text();
    // ASSERT ends the test on a wrong length, so the checks at indexes 14 and 19 never read past
    // the end of a short id.
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_TRUE(is_canonical_uuid_v4(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    // Index 19 opens the fourth group, whose first digit must be one of 8, 9, a or b; find over
    // "89ab" gives npos for any other character.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    // Upper-case hex digits would still parse, but the canonical text must be all lower case.
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z') << id;
    seen.insert(id);
  }
  // The set keeps each distinct id once, so a size of 1000 means no two of the 1000 ids were
  // equal.
  EXPECT_EQ(seen.size(), 1000u);
}

// With 8+1+4+1+4+1+4+1+12 characters, the hyphens fall at indexes 8, 13, 18 and 23, the version
// digit at 14 and the variant digit at 19.
TEST(NewUuidText, RandomBitsVaryInEveryFreeNibble) {
  // Over many ids every position other than the hyphens and the version digit takes several values.
  std::set<char> at[36];
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_text();
    // at[k] collects every character seen at index k over the 200 ids.
    for (std::size_t k = 0; k < id.size(); ++k) at[k].insert(id[k]);
  }
  for (std::size_t k = 0; k < 36; ++k) {
    // Each free position has 16 possible hex digits, so over 200 ids more than four distinct
    // values is expected; a position stuck at one value fails here.
    if (k == 8 || k == 13 || k == 18 || k == 23) EXPECT_EQ(at[k], std::set<char>{'-'});
    else if (k == 14) EXPECT_EQ(at[k], std::set<char>{'4'});
    else if (k == 19) EXPECT_EQ(at[k], (std::set<char>{'8', '9', 'a', 'b'}));
    else EXPECT_GT(at[k].size(), 4u) << "position " << k;
  }
}

// One row of the table: the text, and whether each of the two checks must accept it.
struct UuidCase {
  std::string text;
  bool canonical_v4;
  bool parses;
};

TEST(UuidForms, CanonicalAndParsedFormsAreTold) {
  // Only lower-case hyphenated version 4 text with a variant digit of 8 to b is canonical. The
  // parser accepts hyphenated text in any case, the 32-digit simple form, braces around the
  // hyphenated form and a lower-case urn:uuid: prefix before it. The last row has length 36 with a
  // zero byte at the end.
  const UuidCase cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true, true},
      {"00000000-0000-4000-8000-000000000000", true, true},
      {"ffffffff-ffff-4fff-bfff-ffffffffffff", true, true},
      {"0f8fad5b-d9cb-469f-9165-70867728950e", true, true},   // variant digit 9
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false, true},  // upper case
      {"0f8fad5b-d9cb-469F-a165-70867728950e", false, true},  // one upper-case digit
      {"0f8fad5b-d9cb-169f-a165-70867728950e", false, true},  // version 1
      {"0f8fad5b-d9cb-769f-a165-70867728950e", false, true},  // version 7
      {"0f8fad5b-d9cb-469f-c165-70867728950e", false, true},  // Microsoft variant
      {"0f8fad5b-d9cb-469f-7165-70867728950e", false, true},  // NCS variant
      {"00000000-0000-0000-0000-000000000000", false, true},  // nil
      {"0f8fad5bd9cb469fa16570867728950e", false, true},      // simple form
      {"0F8FAD5BD9CB469FA16570867728950E", false, true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false, true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", false, true},
      {"", false, false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false, false},    // 35 characters
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false, false},  // 37 characters
      {"0f8fad5bd9cb469fa16570867728950", false, false},        // 31 hex digits
      {"0f8fad5b-d9cb-469f-a16570867728950e-", false, false},   // hyphen moved
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false, false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false, false},   // not hex
      {"0f8fad5b_d9cb_469f_a165_70867728950e", false, false},
      {" 0f8fad5b-d9cb-469f-a165-70867728950e", false, false},  // surrounding space
      {"0f8fad5b-d9cb-469f-a165-70867728950e\n", false, false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", false, false},  // unbalanced braces
      {"0f8fad5b-d9cb-469f-a165-70867728950e}", false, false},
      {"{0f8fad5bd9cb469fa16570867728950e}", false, false},     // braces need hyphens
      {"(0f8fad5b-d9cb-469f-a165-70867728950e)", false, false},
      {"urn:uuid:0f8fad5bd9cb469fa16570867728950e", false, false},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", false, false},
      {"uuid:0f8fad5b-d9cb-469f-a165-70867728950e", false, false},
      {"+f8fad5b-d9cb-469f-a165-70867728950e", false, false},
      {std::string("0f8fad5b-d9cb-469f-a165-70867728950\0", 36), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_canonical_uuid_v4(c.text), c.canonical_v4) << c.text;
    EXPECT_EQ(parses_as_uuid(c.text), c.parses) << c.text;
  }
}

// Every spelling the parser accepts, in mixed case, braces or the urn prefix, must give back the
// same canonical text.
TEST(CanonicalUuidText, EveryAcceptedFormGivesTheLowerCaseHyphenatedText) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* text : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "0f8fad5bd9cb469fa16570867728950e", "{0F8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950E"}) {
    EXPECT_EQ(canonical_uuid_text(text), canonical) << text;
  }
  // Refused texts give nullopt rather than a partly normalized string.
  for (const char* text : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
                           "g f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_EQ(canonical_uuid_text(text), std::nullopt) << text;
  }
}

// The alphabet is the 26 upper-case letters, the 26 lower-case letters and the 10 digits, 62
// characters in all.
TEST(RandomAlphanumeric, DrawsEveryLetterAndDigitAndNothingElse) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // A length of zero gives the empty string.
  EXPECT_EQ(random_alphanumeric(0), "");
  std::set<char> seen;
  for (int i = 0; i < 400; ++i) {
    const std::string drawn = random_alphanumeric(6);
    ASSERT_EQ(drawn.size(), 6u);
    // find_first_not_of gives npos only when every drawn character is in the alphabet.
    EXPECT_EQ(drawn.find_first_not_of(kAlphabet), std::string::npos) << drawn;
    seen.insert(drawn.begin(), drawn.end());
  }
  // 2,400 even draws of 62 characters miss one with a chance far below 1e-15.
  EXPECT_EQ(seen.size(), kAlphabet.size());
}

}  // namespace
}  // namespace quarvel
