#include "local_agent/tools/tool_table.hpp"

#include <algorithm>
#include <vector>

#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

// The catalogue's order: each family offers its tools in its own order.
constexpr std::span<const ToolEntry> (*kFamilies[])() = {
    attachment_tools,     // read_attachment, write_markdown
    work_tools,           // ask_user_question, todo_write
    schedule_tools,       // the four schedule tools
    delegation_tools,     // workflow, the sub-agents and their jobs
    folder_tools,         // only with the chat's opened project folders
    terminal_tools,       // exec_command
    visual_tools,         // visual_design
    produced_file_tools,  // present_file
    image_tools,          // generate_image
    sandbox_tools,        // run_javascript
    skill_tools,          // the skill tools
    mcp_tools,            // the MCP tools, only with a picked server
    goal_tools,           // the goal tools
    memory_tools,         // the memory tools
};

struct Table {
  std::vector<ToolEntry> entries;  // in the catalogue's order
  std::vector<const ToolEntry*> by_name;

  Table() {
    for (const auto family : kFamilies) {
      for (const ToolEntry& entry : family()) entries.push_back(entry);
    }
    for (const ToolEntry& entry : entries) by_name.push_back(&entry);
    std::ranges::sort(by_name, {}, &ToolEntry::name);
  }
};

const Table& table() {
  static const Table built;
  return built;
}

bool in_family(std::string_view name, ToolFamily family) {
  const ToolEntry* tool = find_tool(name);
  return tool != nullptr && tool->family == family;
}

}  // namespace

std::span<const ToolEntry> tool_table() { return table().entries; }

const ToolEntry* find_tool(std::string_view name) {
  const auto& by_name = table().by_name;
  const auto found = std::ranges::lower_bound(by_name, name, {}, &ToolEntry::name);
  return found != by_name.end() && (*found)->name == name ? *found : nullptr;
}

bool tool_runs_in_this_build(std::string_view name) {
  const ToolEntry* tool = find_tool(name);
  return tool != nullptr && tool->built;
}

bool is_folder_tool(std::string_view name) { return in_family(name, ToolFamily::kFolder); }
bool is_goal_tool(std::string_view name) { return in_family(name, ToolFamily::kGoals); }
bool is_memory_tool(std::string_view name) { return in_family(name, ToolFamily::kMemory); }

}  // namespace quarvel
