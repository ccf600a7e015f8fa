// Summaries picked out of tool results, and the first message's content of a request body.
#include "local_agent/tools/result_summaries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

using Texts = std::vector<std::string>;

// A title wins over a name. Non-object entries such as 42, and entries whose name is not a string
// such as {"name":7}, are skipped without error.
TEST(EntryNames, TitleBeforeNameAndOnlyTheFirstSix) {
  const Json skills = Json::parse(R"({"skills":[
      {"name":"笔记整理"},
      {"title":"错题本","name":"mistakes"},
      42,
      {"name":7}
  ]})");
  EXPECT_EQ(entry_names(skills, "skills"), (Texts{"笔记整理", "错题本"}));

  Json seven = Json::object();
  seven["tools"] = Json::array();
  for (int i = 0; i < 6; ++i) seven["tools"].push_back({{"name", "t" + std::to_string(i)}});
  seven["tools"].push_back({{"name", "never listed"}});
  // Only the first six names are returned; the seventh is dropped.
  EXPECT_EQ(entry_names(seven, "tools"), (Texts{"t0", "t1", "t2", "t3", "t4", "t5"}));

  // A missing key, a non-array value or a non-object root all give an empty list rather than an
  // error.
  EXPECT_TRUE(entry_names(skills, "tools").empty());
  EXPECT_TRUE(entry_names(Json{{"skills", "x"}}, "skills").empty());
  EXPECT_TRUE(entry_names(Json::array(), "skills").empty());
}

TEST(EntryNames, CutsToNinetySixCharacters) {
  std::string long_name;
  // Each of the 100 characters is 3 bytes in UTF-8, so the 96-character cut is 288 bytes; the cut
  // counts characters, not bytes.
  for (int i = 0; i < 100; ++i) long_name += "课";
  auto names = entry_names(Json{{"skills", Json::array({{{"name", long_name}}})}}, "skills");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), 96u * 3) << "96 characters, no ellipsis";
}

TEST(ResultLocations, PathsWithTheirLines) {
  const Json results = Json::parse(R"([
      "notes/a.md",
      {"path":"notes/b.md","line":12},
      {"path":"notes/c.md","line":-1},
      {"path":"notes/d.md","line":3.0},
      {"file":"x"},
      5,
      {"path":"never.md"}
  ])");
  // Strings are kept as they are. An object's path gets ":line" only when the line is a
  // non-negative integer, so -1 and 3.0 keep the bare path. An object without a path, and a
  // number, are skipped, and the seventh entry is not listed.
  EXPECT_EQ(result_locations(results), (Texts{"notes/a.md", "notes/b.md:12", "notes/c.md", "notes/d.md"}));

  const std::string long_path(200, 'p');
  auto cut = result_locations(Json::array({{{"path", long_path}, {"line", 0}}}));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], std::string(160, 'p') + ":0");
  // An object in place of an array gives nothing.
  EXPECT_TRUE(result_locations(Json{{"path", "x"}}).empty());
  EXPECT_EQ(result_locations(Json::array({"", "a.md", {{"path", ""}, {"line", 2}}})), (Texts{"a.md", ":2"}))
      << "an empty text is skipped; an object's empty path still counts";
}

TEST(FirstMessageContent, FoundForChangeOrMissing) {
  Json body = Json::parse(R"({"messages":[{"role":"system","content":"系统"},{"role":"user","content":"问"}]})");
  // Returns a pointer into the body, so a write through it changes the request in place.
  Json* content = first_message_content(body);
  ASSERT_NE(content, nullptr);
  *content = "待办\n" + content->get<std::string>();
  EXPECT_EQ(body["messages"][0]["content"], "待办\n系统");

  // An empty messages array, a first message without content, messages as an object, no messages
  // key, an array root and a first message that is a plain string all give nullptr.
  for (const char* text : {R"({"messages":[]})", R"({"messages":[{"role":"system"}]})", R"({"messages":{}})",
                           R"({"other":1})", R"([1])", R"({"messages":["x"]})"}) {
    Json missing = Json::parse(text);
    EXPECT_EQ(first_message_content(missing), nullptr) << text;
  }
}

}  // namespace
}  // namespace quarvel
