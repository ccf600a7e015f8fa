// How earlier messages read for the model: compact file and tool entries with their cuts,
// the user text with its attachment metadata, and which replies are kept.
#include "local_agent/context/history_texts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/error_of.hpp"

namespace quarvel {
namespace {

// Joins `times` copies of `piece`. The byte length is the piece's size times `times`, so
// repeat("图", 200) is 600 bytes, because each of these characters takes three bytes in UTF-8.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Builds a tool event in the shape compact_tool_entry reads: a name, the status "completed" and a
// result. The cases below vary the name and the result to show what each tool keeps.
Json completed(const char* name, Json result) {
  return Json{{"name", name}, {"status", "completed"}, {"result", std::move(result)}};
}

// Builds an assistant message for assistant_history_content. Content defaults to a one-character
// answer, so a test can see whether the reply text is kept or replaced by the note.
Json reply(const char* status, Json tools, Json content = "答") {
  return Json{{"role", "assistant"}, {"status", status}, {"content", std::move(content)}, {"tools", std::move(tools)}};
}

TEST(HistoryTexts, CompactFileEntriesKeepTheirMembersCutAtCharacterBoundaries) {
  // The extra member is outside the kept set and must vanish. The expected text lists keys
  // alphabetically because the writer emits them that way, not in insertion order.
  const Json record{{"id", "f1"},   {"kind", "document"}, {"mimeType", "text/plain"},
                    {"name", "a.txt"}, {"size", 12},        {"extra", "dropped"}};
  EXPECT_EQ(write_json(*compact_file_entry(record)),
            R"({"id":"f1","kind":"document","mimeType":"text/plain","name":"a.txt","size":12})");

  // 600 bytes of three-byte characters: 169 characters and "…", 510 bytes.
  const auto cut = compact_file_entry(Json{{"id", "f2"}, {"name", repeat("图", 200)}});
  ASSERT_TRUE(cut.has_value());
  // The cut lands on a whole character: 169 characters take 507 bytes, and the three-byte ellipsis
  // brings the total to 510. A 170th character would reach 513.
  EXPECT_EQ((*cut)["name"], repeat("图", 169) + "…");
  EXPECT_EQ((*cut)["name"].get<std::string>().size(), 510u);

  // Members of other types, fractions and negative sizes are left out.
  EXPECT_EQ(write_json(*compact_file_entry(Json{{"id", "f3"}, {"kind", 1}, {"size", 2.5}, {"name", nullptr}})),
            R"({"id":"f3"})");
  EXPECT_EQ(write_json(*compact_file_entry(Json{{"id", "f4"}, {"size", -1}})), R"({"id":"f4"})");

  // 128 bytes is the longest id accepted. The loop below shows that 129 bytes fails, as do an
  // empty id, a number, and inputs that are not objects at all.
  EXPECT_EQ(valid_item_id(Json{{"id", std::string(128, 'a')}}), std::string(128, 'a'));
  for (const Json& bad : {Json{{"id", std::string(129, 'a')}}, Json{{"id", ""}}, Json{{"id", 7}}, Json("id"),
                          Json::array({"id"})}) {
    EXPECT_FALSE(valid_item_id(bad).has_value()) << bad.dump();
    // compact_file_entry gives nothing whenever the id is rejected, so a valid id is required for
    // any file entry.
    EXPECT_FALSE(compact_file_entry(bad).has_value()) << bad.dump();
  }
}

TEST(HistoryTexts, CompactToolEntriesPerTool) {
  struct Case {
    Json event;
    const char* entry;  // nullptr: none
  };
  // Path tools keep path, location and projectId when they are strings, and drop size. Goal tools
  // nest planId, title and currentVersion under goal and need a planId of at most 128 bytes.
  // create_skill renames name to skillName, and the memory tools rename it to topic.
  // write_markdown wraps a compact file entry. A non-completed status, a missing or non-object
  // result, or an event that is not an object gives no entry.
  const Case cases[] = {
      {completed("write", {{"path", "a.md"}, {"location", "project"}, {"projectId", "p1"}, {"size", 3}}),
       R"({"location":"project","name":"write","path":"a.md","projectId":"p1"})"},
      {completed("edit", {{"path", "b.md"}, {"location", nullptr}, {"projectId", nullptr}}),
       R"({"name":"edit","path":"b.md"})"},
      {completed("present_file", {{"path", "c.pptx"}}), R"({"name":"present_file","path":"c.pptx"})"},
      {completed("generate_image", {{"path", "d.png"}, {"location", "output"}}),
       R"({"location":"output","name":"generate_image","path":"d.png"})"},
      {completed("write", {{"location", "project"}}), nullptr},
      {completed("create_goal", {{"planId", "plan-1"}, {"title", "期末复习"}, {"currentVersion", 3}}),
       R"({"goal":{"currentVersion":3,"planId":"plan-1","title":"期末复习"},"name":"create_goal"})"},
      {completed("update_goal", {{"planId", "plan-1"}, {"currentVersion", 2.5}}),
       R"({"goal":{"planId":"plan-1"},"name":"update_goal"})"},
      {completed("get_goal", {{"planId", "plan-1"}, {"currentVersion", -1}}),
       R"({"goal":{"planId":"plan-1"},"name":"get_goal"})"},
      {completed("get_goal", {{"title", "没有编号"}}), nullptr},
      {completed("get_goal", {{"planId", std::string(129, 'p')}}), nullptr},
      {completed("create_skill", {{"name", "整理笔记"}}), R"({"name":"create_skill","skillName":"整理笔记"})"},
      {completed("delete_skill", {{"id", "s1"}}), nullptr},
      {completed("memory_write", {{"name", "偏好"}}), R"({"name":"memory_write","topic":"偏好"})"},
      {completed("memory_delete", {{"name", "旧习惯"}}), R"({"name":"memory_delete","topic":"旧习惯"})"},
      {completed("write_markdown", {{"id", "n1"}, {"kind", "markdown"}, {"name", "笔记.md"}, {"size", 10}}),
       R"({"file":{"id":"n1","kind":"markdown","name":"笔记.md","size":10},"name":"write_markdown"})"},
      {completed("write_markdown", {{"name", "笔记.md"}}), nullptr},
      {completed("exec_command", {{"path", "x"}}), nullptr},
      {completed("read", {{"path", "x"}}), nullptr},
      {Json{{"name", "write"}, {"status", "failed"}, {"result", {{"path", "a.md"}}}}, nullptr},
      {Json{{"name", "write"}, {"status", "completed"}}, nullptr},
      {Json{{"name", "write"}, {"status", "completed"}, {"result", "a.md"}}, nullptr},
      {Json("write"), nullptr},
  };
  // Each failure message prints the event, since the table has no case names.
  for (const Case& c : cases) {
    const auto entry = compact_tool_entry(c.event);
    if (c.entry == nullptr) {
      EXPECT_FALSE(entry.has_value()) << c.event.dump();
    } else {
      ASSERT_TRUE(entry.has_value()) << c.event.dump();
      EXPECT_EQ(write_json(*entry), c.entry) << c.event.dump();
    }
  }
}

TEST(HistoryTexts, ToolEntryMembersAreCutToTheirSizes) {
  const auto goal = compact_tool_entry(completed("create_goal", {{"planId", "p"}, {"title", repeat("标", 100)}}));
  ASSERT_TRUE(goal.has_value());
  // 84 three-byte characters and the ellipsis make 255 bytes; an 85th character would make 258.
  EXPECT_EQ((*goal)["goal"]["title"], repeat("标", 84) + "…");  // 300 bytes cut to at most 256

  const auto write = compact_tool_entry(completed(
      "write", {{"path", repeat("路", 700)}, {"location", repeat("l", 200)}, {"projectId", repeat("项", 50)}}));
  ASSERT_TRUE(write.has_value());
  // 681 characters plus the ellipsis are 2,046 bytes of the 2,100 given.
  EXPECT_EQ((*write)["path"], repeat("路", 681) + "…");
  // ASCII shows the location bound exactly: 125 letters and the three-byte ellipsis make 128
  // bytes, and a 126th letter would make 129.
  EXPECT_EQ((*write)["location"], repeat("l", 125) + "…");
  // 41 characters and the ellipsis make 126 bytes; one more character would pass 128.
  EXPECT_EQ((*write)["projectId"], repeat("项", 41) + "…");

  const auto skill = compact_tool_entry(completed("create_skill", {{"name", repeat("技", 30)}}));
  // The kept skill name is 63 bytes (20 × 3 + 3), and the topic below is 48 bytes (15 × 3 + 3).
  EXPECT_EQ((*skill)["skillName"], repeat("技", 20) + "…");
  const auto topic = compact_tool_entry(completed("memory_write", {{"name", repeat("记", 20)}}));
  EXPECT_EQ((*topic)["topic"], repeat("记", 15) + "…");
}

TEST(HistoryTexts, UserTextIsTheTrimmedWordsThenTheAttachmentMetadata) {
  const Json two{{"id", "a1"}, {"kind", "document"}, {"name", "讲义.pdf"}};
  const Json three{{"id", "a2"}, {"kind", "image"}, {"name", "图.png"}};
  const char* metadata =
      "\n\n本机附件（元数据）\n"
      R"([{"id":"a1","kind":"document","name":"讲义.pdf"},{"id":"a2","kind":"image","name":"图.png"}])";

  // The content is only spaces, one of them the ideographic space U+3000. Trimming empties it, and
  // because the attachments give entries, a fixed request sentence stands in for the words.
  Json message{{"role", "user"}, {"content", " \u3000 "}, {"attachments", Json::array({two, three})}};
  EXPECT_EQ(*user_history_text(message, 65'536), std::string("请查看我选择的附件。") + metadata);
  // Trimming also removes the leading newline and the trailing no-break space U+00A0.
  message["content"] = "\n 看看这两份 \u00a0";
  EXPECT_EQ(*user_history_text(message, 65'536), std::string("看看这两份") + metadata);

  // No entries: the words alone, also empty.
  message["attachments"] = Json::array({Json{{"id", std::string(129, 'x')}}});
  EXPECT_EQ(*user_history_text(message, 65'536), "看看这两份");
  message["content"] = "";
  // With no words and no entries the result is the empty string, not the fixed sentence, which
  // appears only in front of metadata.
  EXPECT_EQ(*user_history_text(message, 65'536), "");

  // The words cut to the caller's limit.
  message["content"] = repeat("字", 10);
  // The limit counts bytes, including the ellipsis: two characters and the ellipsis take 9 of the
  // 10 bytes, while three characters and the ellipsis would take 12.
  EXPECT_EQ(*user_history_text(message, 10), "字字…");

  // A null, a number or an array as content is an error rather than an empty text.
  for (const Json& content : {Json(), Json(5), Json::array()}) {
    message["content"] = content;
    const auto text = user_history_text(message, 65'536);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(test::error_of(text), "本机消息内容无效");
  }
}

TEST(HistoryTexts, OnlyTheFirstSixteenAttachmentElementsGiveEntries) {
  Json attachments = Json::array();
  // Elements 0, 5, 10 and 15 lack an id. Of the first sixteen elements, the other twelve give
  // entries, and the valid elements 16 to 19 are never looked at.
  for (int i = 0; i < 20; ++i) {
    // Every fifth element has no valid id: it is skipped but still takes its place.
    attachments.push_back(i % 5 == 0 ? Json{{"name", "x"}} : Json{{"id", "f" + std::to_string(i)}});
  }
  const auto text = user_history_text(Json{{"content", "看"}, {"attachments", attachments}}, 65'536);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "看\n\n本机附件（元数据）\n"
            R"([{"id":"f1"},{"id":"f2"},{"id":"f3"},{"id":"f4"},{"id":"f6"},{"id":"f7"},{"id":"f8"},{"id":"f9"},)"
            R"({"id":"f11"},{"id":"f12"},{"id":"f13"},{"id":"f14"}])");
}

TEST(HistoryTexts, RepliesKeepTheirLastEightToolEntries) {
  Json tools = Json::array();
  // Each write gives an entry and each exec_command gives none, so the 24 tools yield 12 entries.
  // The kept ones are writes 5 to 12, which shows the cap of eight applies to entries, not to the
  // last eight raw tools.
  for (int i = 1; i <= 12; ++i) {
    tools.push_back(completed("write", {{"path", std::to_string(i) + ".md"}}));
    tools.push_back(completed("exec_command", {{"path", "x"}}));
  }
  std::string expected = "改好了\n\n已完成的工具操作（摘要）\n[";
  for (int i = 5; i <= 12; ++i) {
    expected += R"({"name":"write","path":")" + std::to_string(i) + R"(.md"})" + (i < 12 ? "," : "");
  }
  expected += "]";
  EXPECT_EQ(assistant_history_content(reply("completed", tools, "改好了")), expected);
}

TEST(HistoryTexts, RepliesByStatus) {
  const Json write = completed("write", {{"path", "a.md"}, {"location", "project"}, {"projectId", "p1"}});
  const std::string summary =
      "\n\n已完成的工具操作（摘要）\n"
      R"([{"location":"project","name":"write","path":"a.md","projectId":"p1"}])";

  // A completed reply is its content as it stands. Empty and null content both give the empty
  // string when no tool gives an entry.
  EXPECT_EQ(assistant_history_content(reply("completed", Json::array())), "答");
  EXPECT_EQ(assistant_history_content(reply("completed", Json::array(), "")), "");
  EXPECT_EQ(assistant_history_content(reply("completed", Json::array(), nullptr)), "");
  // With null content the summary appears alone, still starting with its blank-line separator.
  EXPECT_EQ(assistant_history_content(reply("completed", Json::array({write}), nullptr)), summary);
  EXPECT_EQ(assistant_history_content(reply("completed", Json::array({write}))), "答" + summary);
  // 70,000 characters are cut to 65,535 plus the ellipsis, 196,608 bytes in all.
  EXPECT_EQ(assistant_history_content(reply("completed", Json::array(), repeat("答", 70'000))),
            repeat("答", 65'535) + "…");

  // Every status other than completed, including names the code does not know, swaps the reply
  // text for a fixed note and keeps only the summary. get_goal and memory_write do give compact
  // entries in the per-tool table, yet the turn is still dropped, so having entries alone does not
  // keep an unfinished turn.
  for (const char* status : {"failed", "cancelled", "unknown", "interrupted", "running", "other"}) {
    EXPECT_EQ(assistant_history_content(reply(status, Json::array({write}))),
              "这轮回复未完成。以下操作已保存。" + summary)
        << status;
    // Only tools that change nothing: the turn is left out.
    EXPECT_FALSE(assistant_history_content(
                     reply(status, Json::array({completed("read", {{"path", "a"}}),
                                                completed("get_goal", {{"planId", "p"}}),
                                                completed("memory_write", {{"name", "t"}})})))
                     .has_value())
        << status;
  }
  // A failed write does not keep the turn.
  EXPECT_FALSE(assistant_history_content(
                   reply("failed", Json::array({Json{{"name", "write"}, {"status", "failed"}, {"result", nullptr}}})))
                   .has_value());
  // No status at all counts as not completed.
  EXPECT_EQ(assistant_history_content(Json{{"content", "答"}, {"tools", Json::array({write})}}),
            "这轮回复未完成。以下操作已保存。" + summary);
}

TEST(HistoryTexts, LocalToolsAreTheToolsOfThisComputer) {
  for (const char* name : {"read_attachment", "run_javascript", "list_mcp_tools", "call_mcp_tool", "visual_design",
                           "load_skill", "list_skills", "memory_read", "create_skill", "delete_skill", "present_file",
                           "read", "edit", "glob", "grep", "write", "list_directory", "list_workspaces"}) {
    // The check matches names exactly: "Read" differs from "read" only by case and is not local,
    // and the empty name is not local either.
    EXPECT_TRUE(is_local_tool(name)) << name;
  }
  for (const char* name : {"exec_command", "generate_image", "get_goal", "create_goal", "memory_write",
                           "write_markdown", "subagent", "", "Read"}) {
    EXPECT_FALSE(is_local_tool(name)) << name;
  }
}

}  // namespace
}  // namespace quarvel
