/*
 * Routes calls that passed the executor to their handlers by name. run_javascript goes to the
 * sandbox. read_attachment first checks that its fileId is visible. Every other listed name
 * answers kNotInThisBuild, and an unlisted name gets kUnsupportedTool.
 */
#include "local_agent/tools/tool_operations.hpp"

#include <algorithm>
#include <array>


namespace quarvel {
namespace {

constexpr std::array<std::string_view, 17> kOperations = {
    "read_attachment", "write_markdown", "present_file",  "generate_image", "run_javascript", "list_skills",
    "load_skill",      "create_skill",   "list_mcp_tools", "call_mcp_tool",  "memory_read",    "memory_write",
    "memory_delete",   "list_goals",     "get_goal",       "create_goal",    "update_goal",
};

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// A missing key, a non-string fileId such as a number, or arguments that are not an object all
// read as not visible.
bool names_visible_file(const Json& arguments, const std::set<std::string, std::less<>>& visible) {
  if (!arguments.is_object()) return false;
  const auto found = arguments.find("fileId");
  return found != arguments.end() && found->is_string() && visible.contains(found->get_ref<const std::string&>());
}

}  // namespace

bool is_tool_operation(std::string_view name) { return std::ranges::find(kOperations, name) != kOperations.end(); }

Result<Json> run_tool_operation(const ToolOperation& operation) {
  if (!is_tool_operation(operation.name)) return fail(tool_text::kUnsupportedTool);
  if (operation.name == "run_javascript") return run_sandbox_script(operation.arguments, operation.run, operation.sandbox);
  // The visibility refusal comes before kNotInThisBuild, so a call naming a hidden file is told
  // so.
  if (operation.name == "read_attachment" && !names_visible_file(operation.arguments, operation.visible_file_ids)) {
    return fail(tool_text::kAttachmentNotVisible);
  }
  return fail(tool_text::kNotInThisBuild);
}

}  // namespace quarvel
