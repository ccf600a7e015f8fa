#include "local_agent/context/history_texts.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMaxItemIdBytes = 128;

const std::string* text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

void put_cut(Json& entry, std::string_view key, const Json& source, std::string_view source_key, std::size_t limit) {
  if (const std::string* text = text_member(source, source_key)) entry[std::string(key)] = cut_text(*text, limit);
}

std::optional<Json> path_entry(const Json& event, const Json& result) {
  const std::string* path = text_member(result, "path");
  if (path == nullptr) return std::nullopt;
  Json entry{{"name", event["name"]}, {"path", cut_text(*path, 2048)}};
  put_cut(entry, "location", result, "location", 128);
  put_cut(entry, "projectId", result, "projectId", 128);
  return entry;
}

std::optional<Json> goal_entry(const Json& event, const Json& result) {
  const std::string* plan = text_member(result, "planId");
  if (plan == nullptr || plan->empty() || plan->size() > kMaxItemIdBytes) return std::nullopt;
  Json goal{{"planId", *plan}};
  put_cut(goal, "title", result, "title", 256);
  if (result.contains("currentVersion")) {
    if (auto version = non_negative_integer(result["currentVersion"])) goal["currentVersion"] = *version;
  }
  return Json{{"goal", std::move(goal)}, {"name", event["name"]}};
}

std::optional<Json> named_entry(const Json& event, const Json& result, std::string_view key, std::size_t limit) {
  const std::string* name = text_member(result, "name");
  if (name == nullptr) return std::nullopt;
  return Json{{std::string(key), cut_text(*name, limit)}, {"name", event["name"]}};
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::optional<std::string> valid_item_id(const Json& value) {
  const std::string* id = text_member(value, "id");
  if (id == nullptr || id->empty() || id->size() > kMaxItemIdBytes) return std::nullopt;
  return *id;
}

std::optional<Json> compact_file_entry(const Json& record) {
  auto id = valid_item_id(record);
  if (!id) return std::nullopt;
  Json entry{{"id", std::move(*id)}};
  put_cut(entry, "kind", record, "kind", 32);
  put_cut(entry, "mimeType", record, "mimeType", 128);
  put_cut(entry, "name", record, "name", 512);
  if (record.contains("size")) {
    if (auto size = non_negative_integer(record["size"])) entry["size"] = *size;
  }
  return entry;
}

std::optional<Json> compact_tool_entry(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  const std::string* status = text_member(event, "status");
  const std::string* name = text_member(event, "name");
  if (status == nullptr || *status != "completed" || name == nullptr) return std::nullopt;
  static const Json kNoResult = Json::object();
  const auto found = event.find("result");
  const Json& result = found != event.end() && found->is_object() ? *found : kNoResult;
  if (is_one_of(*name, {"edit", "write", "present_file", "generate_image"})) return path_entry(event, result);
  if (is_one_of(*name, {"get_goal", "create_goal", "update_goal"})) return goal_entry(event, result);
  if (is_one_of(*name, {"create_skill", "delete_skill"})) return named_entry(event, result, "skillName", 64);
  if (is_one_of(*name, {"memory_write", "memory_delete"})) return named_entry(event, result, "topic", 48);
  if (*name == "write_markdown") {
    auto file = compact_file_entry(result);
    if (!file) return std::nullopt;
    return Json{{"file", std::move(*file)}, {"name", *name}};
  }
  return std::nullopt;
}

bool is_state_changing_tool(std::string_view name) {
  return is_one_of(name, {"edit", "write", "create_goal", "update_goal", "create_skill", "delete_skill", "present_file",
                          "write_markdown", "generate_image"});
}

bool is_local_tool(std::string_view name) {
  return is_one_of(name, {"read_attachment", "run_javascript", "list_mcp_tools", "call_mcp_tool", "visual_design",
                          "load_skill", "list_skills", "memory_read", "create_skill", "delete_skill", "present_file",
                          "read", "edit", "glob", "grep", "write", "list_directory", "list_workspaces"});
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
    if (!changed_something) return std::nullopt;
    text = kUnfinishedReplyNote;
  }
  if (!entries.empty()) {
    const std::size_t first = entries.size() > kListedToolEntries ? entries.size() - kListedToolEntries : 0;
    Json listed = Json::array();
    for (std::size_t i = first; i < entries.size(); ++i) listed.push_back(std::move(entries[i]));
    text += kToolSummaryHeader;
    text += write_json(listed);
  }
  return text;
}

}  // namespace quarvel
