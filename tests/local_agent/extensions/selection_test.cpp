// local_agent_send's "extensions" argument.
#include "local_agent/extensions/selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

// Every form here must be accepted. Repeated names are dropped in first-seen order, so b,a,b,a
// gives b,a. A lone string, under skillName or skillNames, reads as a one-name list. A null field
// counts as absent. An array reads as [serverId, names], with either part optional.
TEST(SelectionReader, AcceptedForms) {
  struct Case {
    const char* json;
    std::optional<Selection> expected;
  };
  using Names = std::vector<std::string>;
  const Case cases[] = {
      {"null", std::nullopt},
      {"{}", Selection{std::nullopt, {}}},
      {R"({"skillName":"a"})", Selection{std::nullopt, Names{"a"}}},
      {R"({"skillNames":["a","a","b"]})", Selection{std::nullopt, Names{"a", "b"}}},
      {R"({"skillNames":["b","a","b","a"]})", Selection{std::nullopt, Names{"b", "a"}}},
      {R"({"skillNames":"a"})", Selection{std::nullopt, Names{"a"}}},
      {R"({"skillNames":null})", Selection{std::nullopt, {}}},
      {R"({"serverId":null})", Selection{std::nullopt, {}}},
      {R"({"serverId":"mcp-1","skillNames":[]})", Selection{"mcp-1", {}}},
      {"[]", Selection{std::nullopt, {}}},
      {R"(["mcp-1"])", Selection{"mcp-1", {}}},
      {R"([null,["a","b","a"]])", Selection{std::nullopt, Names{"a", "b"}}},
      {R"(["mcp-1","a"])", Selection{"mcp-1", Names{"a"}}},
  };
  for (const Case& c : cases) {
    const Json value = Json::parse(c.json);
    auto read = read_selection(&value);
    // An ASSERT here ends the test at the first refusal and prints its reason, so the dereference
    // below only runs on an accepted read.
    ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.json;
  }
  // A null pointer stands for an argument that was not given at all, unlike a JSON null. Both read
  // as no selection.
  auto absent = read_selection(nullptr);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, std::nullopt);
}

// Each form must be refused with a text that contains the given fragment. The forms are: an
// unknown key, skillNames together with skillName, a non-string name anywhere, a server id that is
// neither string nor null, an array of three, and a top-level string, number or boolean.
TEST(SelectionReader, RefusedForms) {
  struct Case {
    const char* json;
    const char* names;  // what the refusal must mention
  };
  const Case cases[] = {
      {R"({"other":1})", "`other`"},
      {R"({"skillNames":["a"],"skillName":"b"})", "`skillNames`"},
      {R"({"skillNames":[1]})", "data did not match any variant of untagged enum Names"},
      {R"({"skillNames":{"a":1}})", "data did not match any variant of untagged enum Names"},
      {R"({"skillName":7})", "data did not match any variant of untagged enum Names"},
      {R"([null,["a",false]])", "data did not match any variant of untagged enum Names"},
      {R"({"serverId":5})", "integer `5`"},
      {R"({"serverId":{"id":"mcp-1"}})", "invalid type: map, expected a string or null"},
      {R"({"serverId":1.5})", "invalid type: floating point `1.5`, expected a string or null"},
      {R"(["mcp-1",["a"],3])", "invalid length 3"},
      {R"("mcp-1")", "struct Selection"},
      {"7", "struct Selection"},
      {"true", "struct Selection"},
  };
  for (const Case& c : cases) {
    const Json value = Json::parse(c.json);
    auto read = read_selection(&value);
    ASSERT_FALSE(read.has_value()) << c.json;
    // Only a substring is checked, so the refusal may wrap the named part in more text.
    EXPECT_NE(read.error().find(c.names), std::string::npos) << c.json << ": " << read.error();
  }
}

}  // namespace
}  // namespace quarvel
