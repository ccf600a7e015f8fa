// The project folder tools, offered only while the chat has an opened project folder
// (list_workspaces only in all-projects mode). Their bodies land in local_agent_folder.
#include <array>

#include "common/json_members.hpp"
#include "common/text.hpp"
#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/result_summaries.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

constexpr ToolFamily kFamily = ToolFamily::kFolder;
constexpr std::size_t kProjectLabelChars = 160;
constexpr std::size_t kMaxListedProjects = 6;

bool with_folders(const ToolOffer& offer) { return offer.folders.has_value(); }
bool in_all_projects_mode(const ToolOffer& offer) { return offer.folders && offer.folders->all_projects; }

// The members the event keeps, and the first places found or the first projects' labels.
ToolSummary folder_summary(const Json&, const Json& value) {
  Json out = Json::object();
  for (const char* key : {"project", "projectId", "path", "count", "bytes", "truncated"}) {
    if (const Json* member = find_member(value, key)) out[key] = *member;
  }
  const Json& results = member_or_null(value, "results");
  const Json& projects = member_or_null(value, "projects");
  Json entries = Json::array();
  if (results.is_array()) {
    entries = text_array(result_locations(results));
  } else if (projects.is_array()) {
    for (std::size_t i = 0; i < projects.size() && i < kMaxListedProjects; ++i) {
      const std::string* label = text_member(projects[i], "label");
      if (label == nullptr) continue;
      entries.push_back(std::string(prefix_chars(*label, kProjectLabelChars)));
    }
  }
  out["entries"] = std::move(entries);
  return {"completed", std::move(out)};
}

constexpr ToolEntry folder_tool(std::string_view name) {
  return ToolEntry{.name = name,
                   .family = kFamily,
                   .offered = with_folders,
                   .summary = folder_summary,
                   .note = note_local_use,
                   .local = true,
                   .run = answer_not_in_this_build};
}

constexpr ToolEntry changing_folder_tool(std::string_view name) {
  ToolEntry entry = folder_tool(name);
  entry.history_entry = path_history_entry;
  entry.state_changing = true;
  return entry;
}

constexpr ToolEntry workspaces_tool(std::string_view name) {
  ToolEntry entry = folder_tool(name);
  entry.offered = in_all_projects_mode;
  return entry;
}

constexpr std::array kTools = {
    folder_tool("list_directory"),      folder_tool("glob"),
    folder_tool("grep"),                folder_tool("read"),
    changing_folder_tool("write"),      changing_folder_tool("edit"),
    workspaces_tool("list_workspaces"),
};

}  // namespace

std::span<const ToolEntry> folder_tools() { return kTools; }

}  // namespace quarvel
