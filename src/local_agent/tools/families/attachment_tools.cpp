// The chat's attachments: reading them page by page and writing Markdown notes. Their
// store lands in local_agent_files; until then both answer the not-available text, and
// read_attachment first refuses a file the model may not name.
#include <array>

#include "common/json_members.hpp"
#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/tool_families.hpp"
#include "local_agent/tools/tool_texts.hpp"

namespace quarvel {
namespace {

Result<Json> read_attachment(const ToolExecution& call) {
  const std::string* file_id = text_member(call.arguments, "fileId");
  if (file_id == nullptr || !call.visible_file_ids.contains(*file_id)) {
    return fail(std::string(tool_text::kAttachmentNotVisible));
  }
  return answer_not_in_this_build(call);
}

ToolSummary attachment_summary(const Json& arguments, const Json& value) {
  return {"completed", Json{{"fileId", member_or_null(arguments, "fileId")}, {"name", member_or_null(value, "name")}}};
}

constexpr std::array kTools = {
    ToolEntry{.name = "read_attachment",
              .family = ToolFamily::kAttachments,
              .summary = attachment_summary,
              .note = note_local_use,
              .local = true,
              .run = read_attachment},
    ToolEntry{.name = "write_markdown",
              .family = ToolFamily::kAttachments,
              .history_entry = file_history_entry,
              .state_changing = true,
              .writes_readable_file = true,
              .run = answer_not_in_this_build},
};

}  // namespace

std::span<const ToolEntry> attachment_tools() { return kTools; }

}  // namespace quarvel
