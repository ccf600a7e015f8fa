/*
 * Classifies tool names by exact match against fixed lists, and checks generate_image's size
 * argument against the allowed sizes.
 */
#include "local_agent/tools/tool_kinds.hpp"

#include <initializer_list>
#include <string>

namespace quarvel {
namespace {

// Compares the name byte for byte with each listed name in turn; an empty list gives false.
bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view candidate : names)
    if (name == candidate) return true;
  return false;
}

}  // namespace

bool is_folder_tool(std::string_view name) {
  return is_one_of(name, {"read", "edit", "glob", "grep", "write", "list_directory", "list_workspaces"});
}

bool is_goal_tool(std::string_view name) {
  return is_one_of(name, {"list_goals", "get_goal", "create_goal", "update_goal"});
}

bool is_memory_tool(std::string_view name) { return is_one_of(name, {"memory_read", "memory_write", "memory_delete"}); }

Result<std::string> parse_image_size(const Json& arguments) {
  // Arguments that are not an object, and arguments without "size", both default to the square
  // size.
  if (!arguments.is_object()) return std::string("1024x1024");
  auto size = arguments.find("size");
  if (size == arguments.end()) return std::string("1024x1024");
  // A present "size" that is null, a number, or an unlisted string such as "512x512" falls through
  // to kBadImageSize.
  if (size->is_string()) {
    const std::string& text = size->get_ref<const std::string&>();
    if (is_one_of(text, {"1024x1024", "1536x1024", "1024x1536"})) return text;
  }
  return fail(std::string(kBadImageSize));
}

}  // namespace quarvel
