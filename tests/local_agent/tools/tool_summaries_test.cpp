// What the tool events of a call show, and what its outcome leaves in the turn's memory.
#include "local_agent/tools/tool_summaries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_agent/image/image_size.hpp"
#include "local_agent/terminal/terminal_command.hpp"

namespace quarvel {
namespace {

using FileIds = std::set<std::string, std::less<>>;

// Wraps the value as a successful Result, so the record is built as for a completed call.
ToolOutcomeRecord record(std::string_view name, const Json& arguments, const Json& value) {
  return tool_outcome_record(name, arguments, Result<Json>(value));
}

// tool_started_preview gives a preview only for generate_image and exec_command, and only when
// their arguments are valid.
TEST(ToolStartedPreview, ImageSizeAndTerminalScript) {
  struct Case {
    std::string name;
    Json arguments;
    std::optional<Json> preview;
  };
  const std::string long_script = std::string(4095, 'a') + "éz";  // é straddles byte 4,096
  // A missing size defaults to 1024x1024, while any other size or a non-string size gives no
  // preview. The command preview is the clipped script: the 2-byte é would cross byte 4,096, so
  // the cut keeps 4,095 bytes. A blank command or an out-of-range timeout gives no preview.
  const std::vector<Case> cases = {
      {"generate_image", Json{{"prompt", "猫"}}, Json{{"size", "1024x1024"}}},
      {"generate_image", Json{{"prompt", "猫"}, {"size", "1536x1024"}}, Json{{"size", "1536x1024"}}},
      {"generate_image", Json{{"prompt", "猫"}, {"size", "1024x1536"}}, Json{{"size", "1024x1536"}}},
      {"generate_image", Json{{"size", "512x512"}}, std::nullopt},
      {"generate_image", Json{{"size", nullptr}}, std::nullopt},
      {"generate_image", Json{{"size", 1024}}, std::nullopt},
      {"exec_command", Json{{"command", "ls -la"}}, Json{{"command", "ls -la"}}},
      {"exec_command", Json{{"command", long_script}},
       Json{{"command", std::string(4095, 'a') + "\n…（脚本预览已截断）"}}},
      {"exec_command", Json{{"command", "   "}}, std::nullopt},
      {"exec_command", Json{{"command", "ls"}, {"timeout_seconds", 121}}, std::nullopt},
      {"exec_command", Json::object(), std::nullopt},
      {"run_javascript", Json{{"code", "1"}}, std::nullopt},
      {"web_search", Json::object(), std::nullopt},
  };
  // Comparing optionals also checks that a preview is absent where none is expected.
  for (const Case& c : cases) EXPECT_EQ(tool_started_preview(c.name, c.arguments), c.preview) << c.name << c.arguments.dump();
}

TEST(ToolOutcomeRecord, ErrorsAreFailedOrUnknown) {
  struct Case {
    std::string error;
    std::string status;
  };
  // Only text that starts with exactly UNKNOWN: is marked unknown. Without the colon, in lower
  // case, or after a leading space, the status is failed.
  const std::vector<Case> cases = {
      {"文件不存在", "failed"},
      {"UNKNOWN: 远程操作结果未确认", "unknown"},
      {"UNKNOWN:", "unknown"},
      {"UNKNOWN", "failed"},
      {"unknown: x", "failed"},
      {" UNKNOWN: x", "failed"},
  };
  for (const Case& c : cases) {
    auto outcome = tool_outcome_record("exec_command", Json{{"command", "ls"}}, Result<Json>(fail(c.error)));
    EXPECT_EQ(outcome.status, c.status) << c.error;
    // Both the event and the harness get the error text wrapped in an error object.
    EXPECT_EQ(outcome.event_result, (Json{{"error", c.error}}));
    EXPECT_EQ(outcome.harness_result, (Json{{"error", c.error}}));
  }
}

TEST(ToolOutcomeRecord, TerminalCommands) {
  const Json arguments = {{"command", "make test"}};
  const Json passed = {{"exitCode", 0}, {"stdout", "ok"}, {"stderr", ""}, {"timedOut", false}, {"truncated", false}};
  // Exit code 0 gives completed. The event keeps the command from the arguments plus the flags,
  // and the preview is the stdout. Because stderr is empty, no newline is added.
  auto ok = record("exec_command", arguments, passed);
  EXPECT_EQ(ok.status, "completed");
  EXPECT_EQ(ok.harness_result, passed);
  EXPECT_EQ(ok.event_result, (Json{{"command", "make test"}, {"exitCode", 0}, {"timedOut", false}, {"truncated", false},
                                   {"preview", "ok"}}));

  const Json broke = {{"exitCode", 1}, {"stdout", "build"}, {"stderr", "error: x"}, {"timedOut", false}, {"truncated", false}};
  auto failed = record("exec_command", arguments, broke);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.harness_result, broke) << "the harness gets the whole result";
  // The preview joins stdout and stderr with a newline.
  EXPECT_EQ(failed.event_result["preview"], "build\nerror: x");
  EXPECT_EQ(failed.event_result["exitCode"], 1);

  // Each of these exit codes, paired with timedOut true, gives failed.
  for (const Json& code : {Json(nullptr), Json(0.0), Json("0"), Json(-1)}) {
    EXPECT_EQ(record("exec_command", arguments, Json{{"exitCode", code}, {"timedOut", true}}).status, "failed")
        << code.dump();
  }
}

TEST(ToolOutcomeRecord, LongTerminalOutputIsCutAtACharacterBoundary) {
  // 3,000 bytes of output whose 2,048th byte falls inside a three-byte character.
  std::string stdout_text = std::string(2046, 'x');
  while (stdout_text.size() < 3000) stdout_text += "界";
  // After 2,046 x bytes, each 界 is three bytes, so the 2,048th byte falls inside the first 界 and
  // the preview keeps only the 2,046 x characters.
  auto outcome = record("exec_command", Json{{"command", "cat big"}},
                        Json{{"exitCode", 0}, {"stdout", stdout_text}, {"stderr", ""}, {"truncated", false}});
  const std::string preview = outcome.event_result["preview"].get<std::string>();
  EXPECT_EQ(preview, std::string(2046, 'x'));
  // The event's truncated flag is set because the preview was cut, even though the command
  // reported no truncation. The harness still gets the whole stdout.
  EXPECT_EQ(outcome.event_result["truncated"], true);
  EXPECT_EQ(outcome.harness_result["stdout"], stdout_text);

  // Exactly 2,048 bytes stay whole; the command's own flag still shows.
  auto fits = record("exec_command", Json{{"command", "x"}},
                     Json{{"exitCode", 0}, {"stdout", std::string(1024, 'o')}, {"stderr", std::string(1023, 'e')}});
  // 1,024 stdout bytes plus a newline plus 1,023 stderr bytes make exactly 2,048, so nothing is
  // cut.
  EXPECT_EQ(fits.event_result["preview"].get<std::string>().size(), 2048u);
  EXPECT_EQ(fits.event_result["truncated"], false);
  auto flagged = record("exec_command", Json{{"command", "x"}}, Json{{"exitCode", 0}, {"stdout", "a"}, {"truncated", true}});
  EXPECT_EQ(flagged.event_result["truncated"], true);
  // timedOut is missing from the value, so the event carries null for it.
  EXPECT_EQ(flagged.event_result["timedOut"], nullptr);
}

TEST(ToolOutcomeRecord, SummariesPerTool) {
  struct Case {
    std::string name;
    Json arguments;
    Json value;
    Json summary;
  };
  // The summary takes each entry from name, or from title when name is absent, and skips an item
  // with neither. The count is the array size, 3.
  const Json tools = Json::array({Json{{"name", "search"}}, Json{{"title", "查询"}, {"name", "q"}}, Json{{"x", 1}}});
  std::string long_output;
  // 450 three-byte characters; the summary preview keeps 400 of them, which is 1,200 bytes.
  for (int i = 0; i < 450; ++i) long_output += "字";
  // Summaries drop bulky fields such as content, markdown, text and layout. grep entries become
  // path:line or stay a bare string. Workspace labels are cut to 160 characters and unlabeled
  // items are dropped. A missing field shows as null, and a non-string skill name shows as an
  // empty string. An unlisted tool's value is passed through unchanged.
  const std::vector<Case> cases = {
      {"read", Json::object(), Json{{"path", "a.md"}, {"content", "…"}, {"bytes", 3}, {"truncated", false}},
       Json{{"path", "a.md"}, {"bytes", 3}, {"truncated", false}, {"entries", Json::array()}}},
      {"grep", Json::object(),
       Json{{"project", "笔记"}, {"projectId", "p1"}, {"count", 2},
            {"results", Json::array({Json{{"path", "a.md"}, {"line", 3}}, "b.md"})}},
       Json{{"project", "笔记"}, {"projectId", "p1"}, {"count", 2}, {"entries", Json::array({"a.md:3", "b.md"})}}},
      {"list_workspaces", Json::object(),
       Json{{"projects", Json::array({Json{{"label", std::string(170, 'L')}}, Json{{"id", "x"}}, Json{{"label", "数学"}}})}},
       Json{{"entries", Json::array({std::string(160, 'L'), "数学"})}}},
      {"load_skill", Json::object(), Json{{"name", "notes"}, {"markdown", "…"}}, Json{{"name", "notes"}}},
      {"load_skill", Json::object(), Json{{"name", 3}}, Json{{"name", ""}}},
      {"list_skills", Json::object(), Json{{"skills", Json::array({Json{{"name", "a"}}, Json{{"title", "B"}}})}},
       Json{{"count", 2}, {"entries", Json::array({"a", "B"})}}},
      {"list_skills", Json::object(), Json::object(), Json{{"count", nullptr}, {"entries", Json::array()}}},
      {"create_skill", Json::object(), Json{{"name", "n"}, {"path", "/x"}}, Json{{"name", "n"}}},
      {"delete_skill", Json::object(), Json::object(), Json{{"name", nullptr}}},
      {"list_mcp_tools", Json{{"server", "s1"}}, Json{{"serverName", "资料库"}, {"tools", tools}},
       Json{{"serverName", "资料库"}, {"count", 3}, {"entries", Json::array({"search", "查询"})}}},
      {"call_mcp_tool", Json::object(), Json{{"serverName", "S"}, {"tool", "t"}, {"output", long_output}},
       Json{{"serverName", "S"}, {"tool", "t"}, {"preview", long_output.substr(0, 400 * 3)}}},
      {"call_mcp_tool", Json::object(), Json{{"output", Json::object()}},
       Json{{"serverName", nullptr}, {"tool", nullptr}, {"preview", ""}}},
      {"visual_design", Json::object(), Json{{"name", "v"}, {"revision", 4}, {"layout", "…"}},
       Json{{"name", "v"}, {"revision", 4}}},
      {"read_attachment", Json{{"fileId", "f1"}}, Json{{"name", "a.pdf"}, {"text", "…"}},
       Json{{"fileId", "f1"}, {"name", "a.pdf"}}},
      {"memory_read", Json::object(), Json{{"name", "m"}, {"description", "d"}, {"content", "…"}},
       Json{{"name", "m"}, {"description", "d"}}},
      {"memory_write", Json::object(), Json{{"name", "m"}}, Json{{"name", "m"}, {"description", nullptr}}},
      {"write_markdown", Json::object(), Json{{"id", "n1"}, {"name", "笔记.md"}}, Json{{"id", "n1"}, {"name", "笔记.md"}}},
      {"todo_write", Json::object(), Json{{"todos", Json::array()}}, Json{{"todos", Json::array()}}},
      {"get_goal", Json::object(), Json{{"goal", 1}}, Json{{"goal", 1}}},
      {"some_future_tool", Json::object(), Json("text"), Json("text")},
  };
  // Every case here is completed, and the harness always gets the value unchanged.
  for (const Case& c : cases) {
    auto outcome = record(c.name, c.arguments, c.value);
    EXPECT_EQ(outcome.status, "completed") << c.name;
    EXPECT_EQ(outcome.event_result, c.summary) << c.name;
    EXPECT_EQ(outcome.harness_result, c.value) << c.name;
  }
}

TEST(ToolOutcomeRecord, ScriptValuePreviewIsSixHundredCharacters) {
  std::string text;
  for (int i = 0; i < 700; ++i) text += "值";
  // 700 three-byte characters make the value longer than the preview can hold.
  auto outcome = record("run_javascript", Json{{"code", "…"}}, Json{{"value", text}, {"logs", Json::array()}});
  const std::string preview = outcome.event_result["preview"].get<std::string>();
  // The preview is cut from the dumped JSON text, so it keeps the opening quote plus 599
  // characters, which is 1,797 bytes.
  EXPECT_EQ(preview, "\"" + text.substr(0, 599 * 3)) << "the opening quote is the first of the 600";

  // An object value is dumped with its keys in sorted order.
  EXPECT_EQ(record("run_javascript", Json::object(), Json{{"value", Json{{"b", 1}, {"a", true}}}}).event_result,
            (Json{{"preview", R"({"a":true,"b":1})"}}));
  // A missing value dumps as null.
  EXPECT_EQ(record("run_javascript", Json::object(), Json::object()).event_result, (Json{{"preview", "null"}}));
}

// note_tool_outcome sets flags by tool name, and it adds file ids only from the values of some
// tools.
TEST(NoteToolOutcome, FlagsAndReadableFiles) {
  struct Case {
    std::string name;
    bool local;
    bool goal;
    bool extensions;
  };
  // exec_command and the two MCP tools set both the local-tools flag and extensions_used. Goal
  // tools set only the goal flag. write_markdown, memory_write, memory_delete, generate_image and
  // job_list set nothing. Empty values add no files.
  const std::vector<Case> cases = {
      {"exec_command", true, false, true},  {"call_mcp_tool", true, false, true}, {"list_mcp_tools", true, false, true},
      {"read", true, false, false},         {"list_workspaces", true, false, false},
      {"load_skill", true, false, false},   {"list_skills", true, false, false},  {"create_skill", true, false, false},
      {"delete_skill", true, false, false}, {"run_javascript", true, false, false},
      {"visual_design", true, false, false}, {"read_attachment", true, false, false},
      {"memory_read", true, false, false},  {"memory_write", false, false, false}, {"memory_delete", false, false, false},
      {"workflow", true, false, false},     {"job_output", true, false, false},   {"todo_write", true, false, false},
      {"present_file", true, false, false}, {"ask_user_question", true, false, false},
      {"list_goals", false, true, false},   {"get_goal", false, true, false},     {"create_goal", false, true, false},
      {"update_goal", false, true, false},  {"write_markdown", false, false, false},
      {"generate_image", false, false, false}, {"job_list", false, false, false},
  };
  for (const Case& c : cases) {
    TurnToolFlags flags;
    FileIds files;
    ToolReviewMemory memory;
    note_tool_outcome(c.name, Json::object(), Json::object(), flags, files, memory);
    EXPECT_EQ(flags.local_tools_used, c.local) << c.name;
    EXPECT_EQ(flags.goal_tools_used, c.goal) << c.name;
    EXPECT_EQ(memory.extensions_used, c.extensions) << c.name;
    EXPECT_TRUE(files.empty()) << c.name;
  }

  // Both flags start set, so the test can check that nothing clears them.
  TurnToolFlags flags{true, true};
  ToolReviewMemory memory;
  memory.extensions_used = true;
  FileIds files = {"a1"};
  // A string id from write_markdown is added to the readable files.
  note_tool_outcome("write_markdown", Json::object(), Json{{"id", "n1"}, {"name", "笔记.md"}}, flags, files, memory);
  // A numeric id is not added.
  note_tool_outcome("write_markdown", Json::object(), Json{{"id", 5}}, flags, files, memory);
  note_tool_outcome("memory_write", Json::object(), Json::object(), flags, files, memory);
  EXPECT_EQ(files, (FileIds{"a1", "n1"}));
  EXPECT_TRUE(flags.local_tools_used && flags.goal_tools_used && memory.extensions_used) << "flags are never cleared";
}

TEST(NoteToolOutcome, ListedMcpPagesAndTools) {
  ToolReviewMemory memory;
  TurnToolFlags flags;
  FileIds files;
  const Json page = {{"serverName", "资料库"},
                     {"nextCursor", "c2"},
                     {"tools", Json::array({Json{{"name", "search"}}, Json{{"title", "无名"}}, Json{{"name", 3}}, "x",
                                            Json{{"name", "fetch"}}})}};
  // A page with a string nextCursor records the server and cursor pair. Only tools with a string
  // name are recorded, so search and fetch are kept and the other three are skipped.
  note_tool_outcome("list_mcp_tools", Json{{"server", "s1"}}, page, flags, files, memory);
  // A null nextCursor records no page. search is already in the set, so it stays once.
  note_tool_outcome("list_mcp_tools", Json{{"server", "s1"}, {"cursor", "c2"}},
                    Json{{"tools", Json::array({Json{{"name", "search"}}})}, {"nextCursor", nullptr}}, flags, files,
                    memory);
  // A numeric server or a missing server records nothing.
  note_tool_outcome("list_mcp_tools", Json{{"server", 7}}, page, flags, files, memory);
  note_tool_outcome("list_mcp_tools", Json::object(), page, flags, files, memory);
  // Calling a tool records no listing, even with a page-shaped value.
  note_tool_outcome("call_mcp_tool", Json{{"server", "s2"}, {"tool", "x"}}, page, flags, files, memory);

  using Pairs = std::set<std::pair<std::string, std::string>>;
  EXPECT_EQ(memory.listed_mcp_pages, (Pairs{{"s1", "c2"}}));
  EXPECT_EQ(memory.listed_mcp_tools, (Pairs{{"s1", "search"}, {"s1", "fetch"}}));
}

TEST(TerminalCommand, ArgumentChecks) {
  struct Case {
    Json arguments;
    std::optional<std::string> error;
    // The default is 60 when timeout_seconds is absent.
    std::uint32_t timeout = 60;
  };
  // Leading and trailing whitespace and a final \r\n are accepted, but a lone \r is refused.
  // Whitespace-only input, including U+3000, counts as empty. 65,536 bytes pass and 65,537 fail.
  // Control, zero-width, bidi and BOM characters are refused, while a no-break space and a hyphen
  // pass. The timeout must be an integer from 1 to 120, so a float like 30.0 fails.
  const std::vector<Case> cases = {
      {Json{{"command", "ls"}}, std::nullopt, 60},
      {Json{{"command", " ls\r\n"}, {"timeout_seconds", 1}}, std::nullopt, 1},
      {Json{{"command", "ls\tx\n"}, {"timeout_seconds", 120}}, std::nullopt, 120},
      {Json{{"command", std::string(65536, 'a')}}, std::nullopt, 60},
      {Json::object(), "缺少终端命令"},
      {Json{{"command", 1}}, "缺少终端命令"},
      {Json("ls"), "缺少终端命令"},
      {Json{{"command", " \u3000\n"}}, "终端命令不能为空"},
      {Json{{"command", std::string(65537, 'a')}}, "脚本超过 64 KiB，请分段写入脚本文件，再执行该文件。"},
      {Json{{"command", "ls\r"}}, "命令包含不可见控制字符，请移除这些字符再执行。"},
      {Json{{"command", "a\rb"}}, "命令包含不可见控制字符，请移除这些字符再执行。"},
      {Json{{"command", std::string("a\0b", 3)}}, "命令包含不可见控制字符，请移除这些字符再执行。"},
      {Json{{"command", "a\x1b[2J"}}, "命令包含不可见控制字符，请移除这些字符再执行。"},
      {Json{{"command", "a\x7f"}}, "命令包含不可见控制字符，请移除这些字符再执行。"},
      {Json{{"command", "a\u009f"}}, "命令包含不可见控制字符，请移除这些字符再执行。"},
      {Json{{"command", "a\u0085b"}}, "命令包含不可见控制字符，请移除这些字符再执行。"},
      {Json{{"command", "a\u200bb"}}, "命令包含不可见控制字符，请移除这些字符再执行。"},
      {Json{{"command", "a\u202eb"}}, "命令包含不可见控制字符，请移除这些字符再执行。"},
      {Json{{"command", "a\u2066b"}}, "命令包含不可见控制字符，请移除这些字符再执行。"},
      {Json{{"command", "\ufeffls"}}, "命令包含不可见控制字符，请移除这些字符再执行。"},
      {Json{{"command", "a\u00a0b\u2010"}}, std::nullopt, 60},
      {Json{{"command", "ls"}, {"timeout_seconds", 0}}, "命令时限应为 1 至 120 秒"},
      {Json{{"command", "ls"}, {"timeout_seconds", 121}}, "命令时限应为 1 至 120 秒"},
      {Json{{"command", "ls"}, {"timeout_seconds", 30.0}}, "命令时限应为 1 至 120 秒"},
      {Json{{"command", "ls"}, {"timeout_seconds", nullptr}}, "命令时限应为 1 至 120 秒"},
      {Json{{"command", "ls"}, {"timeout_seconds", "30"}}, "命令时限应为 1 至 120 秒"},
      {Json{{"command", "ls"}, {"timeout_seconds", "60"}}, "命令时限应为 1 至 120 秒"},
      {Json{{"command", "ls"}, {"timeout_seconds", 1.5}}, "命令时限应为 1 至 120 秒"},
      {Json{{"command", "ls"}, {"timeout_seconds", 18446744073709551615ull}}, "命令时限应为 1 至 120 秒"},
      {Json{{"command", "ls"}, {"timeout_seconds", -1}}, "命令时限应为 1 至 120 秒"},
  };
  for (const Case& c : cases) {
    auto request = check_terminal_command(c.arguments);
    if (c.error) {
      ASSERT_FALSE(request.has_value()) << c.arguments.dump();
      EXPECT_EQ(request.error(), *c.error) << c.arguments.dump();
    } else {
      ASSERT_TRUE(request.has_value()) << c.arguments.dump() << ": " << request.error();
      // The command is kept exactly as given and is not trimmed.
      EXPECT_EQ(request->command, c.arguments["command"]);
      EXPECT_EQ(request->timeout_seconds, c.timeout);
    }
  }
}

TEST(TerminalCommand, ScriptPreview) {
  // Exactly 4,096 bytes are kept whole and 4,097 are cut to 4,096 with the marker. The 3-byte 界
  // would end at byte 4,097, so it is dropped whole. Empty input stays empty.
  EXPECT_EQ(clip_script_preview(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(clip_script_preview(std::string(4097, 'a')), std::string(4096, 'a') + "\n…（脚本预览已截断）");
  EXPECT_EQ(clip_script_preview(std::string(4094, 'a') + "界"), std::string(4094, 'a') + "\n…（脚本预览已截断）");
  EXPECT_EQ(clip_script_preview(""), "");
}

TEST(ImageSize, OnlyTheThreeSizes) {
  // Sizes are matched exactly, so an uppercase X is refused.
  auto refused = parse_image_size(Json{{"size", "1024X1024"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "图片尺寸无效");
  // Arguments that are not an object give the default size rather than an error.
  EXPECT_EQ(parse_image_size(Json("1536x1024")), "1024x1024") << "arguments that are no object hold no size";
}

}  // namespace
}  // namespace quarvel
