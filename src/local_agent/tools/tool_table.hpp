#pragma once
// The one table of the agent's tools: every tool a turn's catalogue may offer, in the
// catalogue's order, whether or not this build runs it. The executor, the catalogue, the
// reviews, the tool events and the history texts find a tool's facts here, never by
// comparing its name themselves.
//
// Adding a tool: its entry in its family's file (tools/families/); a new family is a file
// there, its line in tool_families.hpp and its place in kFamilies (tool_table.cpp).
#include <span>
#include <string_view>

#include "local_agent/tools/tool_entry.hpp"

namespace quarvel {

// Every entry, family after family in the catalogue's order. Built once, on first use.
std::span<const ToolEntry> tool_table();

// The entry of exactly this name, or null.
const ToolEntry* find_tool(std::string_view name);

// Whether execute_tool_call can run the tool in this build.
bool tool_runs_in_this_build(std::string_view name);

// The families that other parts treat alike.
bool is_folder_tool(std::string_view name);
bool is_goal_tool(std::string_view name);
bool is_memory_tool(std::string_view name);

}  // namespace quarvel
