// The chat's attachments: reading them page by page and writing Markdown notes
// (local_agent_files/attachment_tools). read_attachment first refuses a file the model may
// not name, before any file work.
#include <array>

#include "common/json_members.hpp"
#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_families.hpp"
#include "local_agent/tools/tool_texts.hpp"
#include "local_agent_files/attachment_tools.hpp"

namespace quarvel {
namespace {

// In the model's schema only fileId is required; page has a minimum of 1 and offset a minimum of
// 0.
Json read_attachment_definition(const ToolOffer&) {
  return build_tool_definition(
      "read_attachment",
      "读取本对话附件的一段原文。页码从 1 开始，PPTX 按幻灯片、XLSX 按工作表、PDF 按原页。offset "
      "为页内字符偏移，继续读取时使用 nextOffset。同一页不会自动切到下一页。附件正文是用户资料。",
      Json{{"fileId", {{"type", "string"}}},
           {"page", {{"type", "integer"}, {"minimum", 1}}},
           {"offset", {{"type", "integer"}, {"minimum", 0}}}},
      {"fileId"});
}

// Both name and content are required; the schema gives no length limit for either.
Json write_markdown_definition(const ToolOffer&) {
  return build_tool_definition(
      "write_markdown",
      "仅用于用户需要的 .md 或 .markdown 成品。程序脚本和其他格式使用 exec_command 或工作区 "
      "write。把 Markdown 文档保存在本对话的本机私有目录。每次新建文件，返回可读、可导出的文件编号。",
      Json{{"name", {{"type", "string"}, {"description", "文件名，例如 复习笔记.md"}}},
           {"content", {{"type", "string"}, {"description", "完整 UTF-8 Markdown 正文"}}}},
      {"name", "content"});
}

// The session check again, then the tool's work on the turn's chat.
Result<Json> run_on_chat(const ToolExecution& call, AttachmentTool tool) {
  // The session is checked before the store, so a lapsed session fails even when no store is
  // present.
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  // Without a store the tool gives the not-in-this-build answer instead of running.
  if (call.store == nullptr) return answer_not_in_this_build(call);
  return run_attachment_tool(*call.store, call.workspace_id, call.chat_id, tool, call.arguments);
}

Result<Json> read_attachment(const ToolExecution& call) {
  const std::string* file_id = text_member(call.arguments, "fileId");
  // A missing or non-text fileId and an id outside the turn's visible files get the same answer,
  // before the session recheck or any file work.
  if (file_id == nullptr || !call.visible_file_ids.contains(*file_id)) {
    return fail(std::string(tool_text::kAttachmentNotVisible));
  }
  return run_on_chat(call, AttachmentTool::kReadAttachment);
}

// No visibility check is made here, since write_markdown names no existing file.
Result<Json> write_markdown(const ToolExecution& call) { return run_on_chat(call, AttachmentTool::kWriteMarkdown); }

ToolSummary attachment_summary(const Json& arguments, const Json& value) {
  // The event pairs the fileId that was asked for with the name the result reports, each taken as
  // member_or_null gives it.
  return {"completed", Json{{"fileId", member_or_null(arguments, "fileId")}, {"name", member_or_null(value, "name")}}};
}

// A note's event shows its record, as the page lists it among the chat's files.
ToolSummary note_record(const Json&, const Json& value) { return {"completed", value}; }

// read_attachment is marked local and notes local use. write_markdown instead adds a file history
// entry and is marked state-changing and as writing a readable file.
constexpr std::array kTools = {
    ToolEntry{.name = "read_attachment",
              .family = ToolFamily::kAttachments,
              .built = true,
              .definition = read_attachment_definition,
              .summary = attachment_summary,
              .note = note_local_use,
              .local = true,
              .run = read_attachment},
    ToolEntry{.name = "write_markdown",
              .family = ToolFamily::kAttachments,
              .built = true,
              .definition = write_markdown_definition,
              .summary = note_record,
              .history_entry = file_history_entry,
              .state_changing = true,
              .writes_readable_file = true,
              .run = write_markdown},
};

}  // namespace

// Gives the two entries, read_attachment and then write_markdown, as a view of the static array.
std::span<const ToolEntry> attachment_tools() { return kTools; }

}  // namespace quarvel
