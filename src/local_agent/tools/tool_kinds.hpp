#pragma once
// Families of agent tools by name, where a caller treats a whole family alike. Names are
// compared exactly.
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

// read, edit, glob, grep, write, list_directory, list_workspaces.
bool is_folder_tool(std::string_view name);
// list_goals, get_goal, create_goal, update_goal.
bool is_goal_tool(std::string_view name);
// memory_read, memory_write, memory_delete.
bool is_memory_tool(std::string_view name);

inline constexpr std::string_view kBadImageSize = "图片尺寸无效";
// generate_image's "size": "1024x1024" when absent (or the arguments are no object), else
// one of "1024x1024", "1536x1024" and "1024x1536"; anything else, null too, is refused.
Result<std::string> parse_image_size(const Json& arguments);

}  // namespace quarvel
