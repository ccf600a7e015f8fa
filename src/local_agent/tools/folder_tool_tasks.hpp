#pragma once
// The folder tools as the agent calls them, by name: their definitions for a turn's
// catalogue and the blocking tasks that run one call, for the main agent (in the executor)
// and for a read-only sub-agent. The entries and these functions live in
// families/folder_tools.cpp; the work itself in local_agent_folder.
#include <cstddef>
#include <optional>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent_folder/folder_tools.hpp"
#include "local_agent_folder/project_scope.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// list_directory, glob, grep, read, write, edit, and in all-projects mode list_workspaces.
// In all-projects mode the first six take a "project", required from two projects on.
Json folder_tool_definitions(std::size_t projects, bool all_projects);

// The folder tool of that name (is_folder_tool's names), or none.
std::optional<FolderTool> folder_tool_named(std::string_view name);

// run_folder_tool by name: any other name gives "未知文件工具".
Result<Json> run_folder_tool(ChatProjectScope& scope, AccountConnection& connection, std::string_view workspace_id,
                             std::string_view name, const Json& arguments);

// One call of the main agent, on the blocking pool: the workspace gate, the scope's lock
// (poisoned: "工作文件夹暂时不可用"), the run's cancel check, then the tool. The scope stays
// locked for the whole call, so a turn's folder calls never overlap.
Result<Json> main_agent_folder_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                                    const RunSignal& run, std::string_view name, const Json& arguments,
                                    ProjectScope& scope);

// The same for a sub-agent, with its own scope and without the cancel check; a poisoned
// scope gives the lock's own text.
Result<Json> subagent_folder_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                                  std::string_view name, const Json& arguments, ProjectScope& scope);

}  // namespace quarvel
