/*
 * Turns stored chat messages into the texts that earlier turns show the model: a user message
 * becomes its trimmed words plus attachment metadata, and a reply becomes its text plus a summary
 * of completed tool calls. Both go through the tool table. Each tool's history_entry callback
 * builds the compact entry, and its state_changing flag decides whether an unfinished reply is
 * still shown.
 */
#include "local_agent/context/history_texts.hpp"

#include <algorithm>

#include "common/json_members.hpp"
#include "common/text.hpp"
#include "local_agent/tools/tool_table.hpp"

namespace quarvel {

// Only a completed event with a text name whose table entry has a history_entry callback yields an
// entry. A missing or non-object result is passed as an empty object, so the callback always
// receives an object.
std::optional<Json> compact_tool_entry(const Json& event) {
  const std::string* status = text_member(event, "status");
  const std::string* name = text_member(event, "name");
  if (status == nullptr || *status != "completed" || name == nullptr) return std::nullopt;
  const ToolEntry* tool = find_tool(*name);
  if (tool == nullptr || tool->history_entry == nullptr) return std::nullopt;
  static const Json kNoResult = Json::object();
  const Json* result = find_member(event, "result");
  return tool->history_entry(*name, result != nullptr && result->is_object() ? *result : kNoResult);
}

bool is_state_changing_tool(std::string_view name) {
  const ToolEntry* tool = find_tool(name);
  return tool != nullptr && tool->state_changing;
}

bool is_local_tool(std::string_view name) {
  const ToolEntry* tool = find_tool(name);
  return tool != nullptr && tool->local;
}

Result<std::string> user_history_text(const Json& message, std::size_t limit) {
  const std::string* content = text_member(message, "content");
  if (content == nullptr) return std::unexpected(std::string(kMessageContentInvalid));
  std::string text = cut_text(trim_white_space(*content), limit);
  Json entries = Json::array();
  const auto attachments = message.find("attachments");
  if (attachments != message.end() && attachments->is_array()) {
    const std::size_t listed = std::min(attachments->size(), kListedAttachments);
    for (std::size_t i = 0; i < listed; ++i) {
      if (auto entry = compact_file_entry((*attachments)[i])) entries.push_back(std::move(*entry));
    }
  }
  if (!entries.empty()) {
    if (text.empty()) text = kAttachmentsOnlyWords;
    text += kAttachmentMetadataHeader;
    text += write_json(entries);
  }
  return text;
}

std::optional<std::string> assistant_history_content(const Json& message) {
  std::vector<Json> entries;
  bool changed_something = false;
  const auto tools = message.is_object() ? message.find("tools") : message.end();
  if (tools != message.end() && tools->is_array()) {
    for (const Json& event : *tools) {
      auto entry = compact_tool_entry(event);
      if (!entry) continue;
      // The tool is judged by the "name" of the entry the callback returned, not by the event's
      // own name.
      changed_something = changed_something || is_state_changing_tool((*entry)["name"].get_ref<const std::string&>());
      entries.push_back(std::move(*entry));
    }
  }
  std::string text;
  const std::string* status = text_member(message, "status");
  if (status != nullptr && *status == "completed") {
    const std::string* content = text_member(message, "content");
    if (content != nullptr) text = cut_text(*content, kEarlierTextBytes);
  } else {
    // An unfinished reply with no state-changing completed tool is dropped. With one, the note
    // stands in for the text, so the model still sees what was saved.
    if (!changed_something) return std::nullopt;
    text = kUnfinishedReplyNote;
  }
  if (!entries.empty()) {
    // Keeps only the newest 8 entries. With 11 entries, first is 3, so entries 3 to 10 are listed.
    const std::size_t first = entries.size() > kListedToolEntries ? entries.size() - kListedToolEntries : 0;
    Json listed = Json::array();
    for (std::size_t i = first; i < entries.size(); ++i) listed.push_back(std::move(entries[i]));
    text += kToolSummaryHeader;
    text += write_json(listed);
  }
  return text;
}

}  // namespace quarvel
