/*
 * Reshapes MCP results for callers. A tool listing is fully validated before anything is moved out
 * of it, then each tool is cut down to name, description and inputSchema, with the whole reshaped
 * list bounded in size and the page cursor passed on. A tool call's result becomes its text items
 * joined by newlines, or a fallback when there are none, then trimmed and cut with a truncated
 * flag. An isError result instead fails with its first text item.
 */
#include "local_agent/mcp/mcp_results.hpp"

#include "common/text.hpp"
#include "local_agent/mcp/mcp_texts.hpp"

namespace quarvel {
namespace {

bool has_tool_name(const Json& tool) {
  const auto name = tool.find("name");
  if (name == tool.end() || !name->is_string()) return false;
  const auto& text = name->get_ref<const std::string&>();
  // A name must be a string of 1 to kMaxMcpToolNameBytes bytes.
  return !text.empty() && text.size() <= kMaxMcpToolNameBytes;
}

// The member, or null when absent.
Json take_member(Json& object, std::string_view key) {
  auto found = object.find(key);
  // The value is moved out and an absent member becomes null, so "description" and "nextCursor"
  // always appear in the shaped output.
  return found == object.end() ? Json(nullptr) : std::move(*found);
}

}  // namespace

Result<Json> shape_tool_listing(Json result) {
  if (!result.is_object()) return fail(std::string(mcp_text::kListingMissing));
  auto listed = result.find("tools");
  if (listed == result.end() || !listed->is_array()) return fail(std::string(mcp_text::kListingMissing));
  if (listed->size() > kMaxMcpToolsPerPage) return fail(std::string(mcp_text::kTooManyTools));
  // The whole page is checked before the moving loop, so one bad tool fails the page without any
  // tool having been taken apart.
  for (const Json& tool : *listed) {
    if (!tool.is_object() || !has_tool_name(tool)) {
      return fail(std::string(mcp_text::kListedNameInvalid));
    }
    if (auto schema = tool.find("inputSchema"); schema == tool.end() || !schema->is_object()) {
      return fail(std::string(mcp_text::kListedSchemaMissing));
    }
  }
  Json tools = Json::array();
  for (Json& tool : *listed) {
    tools.push_back(Json{{"name", std::move(tool["name"])},
                         {"description", take_member(tool, "description")},
                         {"inputSchema", std::move(tool["inputSchema"])}});
  }
  // The size is measured on the reshaped list, so members that were dropped do not count against
  // kMaxMcpListingBytes.
  if (write_json(tools).size() > kMaxMcpListingBytes) return fail(std::string(mcp_text::kListingTooLarge));
  return Json{{"tools", std::move(tools)}, {"nextCursor", take_member(result, "nextCursor")}};
}

std::vector<std::string_view> mcp_text_items(const Json& result) {
  std::vector<std::string_view> items;
  if (!result.is_object()) return items;
  const auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return items;
  for (const Json& item : *content) {
    // Items that are not objects or lack a string "text", such as image items, are skipped rather
    // than refused.
    if (!item.is_object()) continue;
    if (auto text = item.find("text"); text != item.end() && text->is_string()) {
      items.push_back(text->get_ref<const std::string&>());
    }
  }
  return items;
}

Result<Json> shape_tool_call(const Json& result, const std::string& tool) {
  const auto items = mcp_text_items(result);
  const auto is_error = result.find("isError");
  // isError counts only as the boolean true; a string "true" is ignored and the result is treated
  // as success.
  if (is_error != result.end() && is_error->is_boolean() && is_error->get<bool>()) {
    if (items.empty()) return fail(std::string(mcp_text::kToolFailed));
    return fail(std::string(prefix_chars(items.front(), kMaxMcpToolErrorChars)));
  }
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += '\n';
    text += items[i];
  }
  // The fallbacks apply only when no text was found: structuredContent, whatever its value, is
  // written as JSON; otherwise non-empty content gets kNonTextOutput.
  if (text.empty() && result.is_object()) {
    const auto content = result.find("content");
    if (auto structured = result.find("structuredContent"); structured != result.end()) {
      text = write_json(*structured);
    } else if (content != result.end() && content->is_array() && !content->empty()) {
      text = mcp_text::kNonTextOutput;
    }
  }
  const std::string_view trimmed = trim_white_space(text);
  const std::string_view kept = prefix_chars(trimmed, kMaxMcpOutputChars);
  // truncated compares byte lengths; for example, 5,000 trimmed bytes cut to fewer bytes gives
  // true.
  return Json{{"tool", tool}, {"output", std::string(kept)}, {"truncated", kept.size() < trimmed.size()}};
}

}  // namespace quarvel
