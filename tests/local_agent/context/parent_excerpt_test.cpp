// The recent conversation text handed to a forked sub-agent.
#include "local_agent/context/parent_excerpt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

// Tests parent_text_excerpt, which turns a chat's message array into a newest-first list of {role,
// content} pairs holding only plain user and assistant text. The helper said builds one expected
// pair in the same key form the function returns. The cases cover which messages are dropped, how
// many are kept, and how long a kept text may be.
Json said(const std::string& role, const std::string& text) { return Json{{"content", text}, {"role", role}}; }

TEST(ParentExcerpt, NewestFirstOnlyUserAndAssistantTexts) {
  // Only three entries survive here: the two user questions and the assistant whose two text parts
  // are joined. The rest are dropped: system and tool roles, the empty assistant text that carries
  // tool calls, image-only content, a role that differs only in case, null or missing content, a
  // non-object entry, and parts whose text is not a string or that lack a type.
  const Json messages = Json::parse(R"([
      {"role":"system","content":"系统"},
      {"role":"user","content":"第一问"},
      {"role":"assistant","content":"","tool_calls":[{"id":"c1"}]},
      {"role":"tool","content":"{\"ok\":true}","tool_call_id":"c1"},
      {"role":"assistant","content":[{"type":"text","text":"答"},{"type":"image_url","image_url":{}},{"type":"text","text":"复"}]},
      {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:"}}]},
      {"role":"User","content":"大小写不同"},
      {"role":"user","content":null},
      {"role":"user"},
      "not a message",
      {"role":"assistant","content":[{"type":"text","text":5},{"type":"text"},{"text":"无类型"},"x"]},
      {"role":"user","content":"第二问"}
  ])");
  // With no count, all three survivors come back newest first. The assistant's text parts are
  // joined with nothing between them, and the image part between them is skipped.
  EXPECT_EQ(parent_text_excerpt(messages), (std::vector<Json>{said("user", "第二问"), said("assistant", "答复"),
                                                              said("user", "第一问")}));
  // A count of 2 keeps only the two newest of the three.
  EXPECT_EQ(parent_text_excerpt(messages, 2), (std::vector<Json>{said("user", "第二问"), said("assistant", "答复")}));
  // A non-array input gives an empty list rather than an error.
  EXPECT_TRUE(parent_text_excerpt(Json::object()).empty());
}

TEST(ParentExcerpt, KeepsTheNewestSixOfMany) {
  Json messages = Json::array();
  // Even indices are user messages and odd indices are assistant messages; each content is its
  // index.
  for (int i = 0; i < 10; ++i) messages.push_back(said(i % 2 ? "assistant" : "user", std::to_string(i)));
  auto excerpt = parent_text_excerpt(messages, kParentExcerptMessages);
  // Ten messages with a limit of six keep indices 9 down to 4, newest first.
  ASSERT_EQ(excerpt.size(), 6u);
  EXPECT_EQ(excerpt.front(), said("assistant", "9"));
  EXPECT_EQ(excerpt.back(), said("user", "4"));
}

TEST(ParentExcerpt, TextsAreCutToTwoThousandCharacters) {
  std::string long_text;
  // Each of the 2001 characters takes three bytes in UTF-8, so the cut is checked in characters,
  // not bytes.
  for (int i = 0; i < 2001; ++i) long_text += "字";
  std::string half(1500, 'a');
  const Json messages = Json::array({
      said("user", long_text),
      Json{{"role", "assistant"},
           {"content", Json::array({Json{{"type", "text"}, {"text", half}}, Json{{"type", "text"}, {"text", half}}})}},
  });
  // Newest first, so excerpt[0] is the assistant message and excerpt[1] is the long user message.
  auto excerpt = parent_text_excerpt(messages);
  ASSERT_EQ(excerpt.size(), 2u);
  // The two 1500-character parts join to 3000 characters and are then cut to 2000.
  EXPECT_EQ(excerpt[0]["content"], std::string(2000, 'a')) << "the joined parts are cut, not each part";
  // 2000 characters of three bytes each are the first 6000 bytes, so the cut never splits a
  // character.
  EXPECT_EQ(excerpt[1]["content"], long_text.substr(0, 2000 * 3));
}

}  // namespace
}  // namespace quarvel
