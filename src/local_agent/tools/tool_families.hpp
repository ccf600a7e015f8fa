#pragma once
// The families of tools, one file each under tools/families/, each listing its entries in
// the order the catalogue offers them. Only tool_table.cpp lists the families themselves.
#include <span>

#include "local_agent/tools/tool_entry.hpp"

namespace quarvel {

std::span<const ToolEntry> attachment_tools();
std::span<const ToolEntry> work_tools();
std::span<const ToolEntry> schedule_tools();
std::span<const ToolEntry> delegation_tools();
std::span<const ToolEntry> folder_tools();
std::span<const ToolEntry> terminal_tools();
std::span<const ToolEntry> visual_tools();
std::span<const ToolEntry> produced_file_tools();
std::span<const ToolEntry> image_tools();
std::span<const ToolEntry> sandbox_tools();
std::span<const ToolEntry> skill_tools();
std::span<const ToolEntry> mcp_tools();
std::span<const ToolEntry> goal_tools();
std::span<const ToolEntry> memory_tools();

}  // namespace quarvel
