// The project folder tools, offered only while the chat has an opened project folder
// (list_workspaces only in all-projects mode). Their work lives in local_agent_folder.
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/require_workspace_access.hpp"
#include "common/completion.hpp"
#include "common/json_members.hpp"
#include "common/text.hpp"
#include "local_agent/tools/folder_tool_tasks.hpp"
#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/result_summaries.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_families.hpp"
#include "local_agent/tools/tool_texts.hpp"

namespace quarvel {
namespace {

constexpr ToolFamily kFamily = ToolFamily::kFolder;
// An event lists at most 6 projects, and each project label is cut to 160 characters.
constexpr std::size_t kProjectLabelChars = 160;
constexpr std::size_t kMaxListedProjects = 6;

struct FolderToolName {
  std::string_view name;
  FolderTool tool;
};

// In the catalogue's order.
constexpr std::array kNames = {
    FolderToolName{"list_directory", FolderTool::list_directory},
    FolderToolName{"glob", FolderTool::glob},
    FolderToolName{"grep", FolderTool::grep},
    FolderToolName{"read", FolderTool::read},
    FolderToolName{"write", FolderTool::write},
    FolderToolName{"edit", FolderTool::edit},
    FolderToolName{"list_workspaces", FolderTool::list_workspaces},
};

Json text_schema() { return Json{{"type", "string"}}; }
// Used for offsets, so it allows 0 and has no maximum.
Json count_schema() { return Json{{"type", "integer"}, {"minimum", 0}}; }

struct Definition {
  std::string_view description;
  Json properties;
  std::vector<std::string> required;
};

// The shape of each tool before any project member is added: description, properties and required
// names.
Definition definition_of(FolderTool tool) {
  switch (tool) {
    case FolderTool::list_directory:
      return {
          "浏览目录的直接子项（目录名末尾带 /），不读取文件正文。查看工作区结构时优先使用，可用 nextOffset "
          "翻页。默认根目录。",
          Json{{"path", text_schema()}, {"offset", count_schema()}},
          {}};
    case FolderTool::glob:
      return {
          "在本次对话选择的文件夹按通配符查找文件，路径相对根目录。**/* 匹配所有文件，**/*.md 匹配 Markdown。可用 path "
          "限定搜索子目录。",
          Json{{"pattern", text_schema()}, {"path", text_schema()}},
          {"pattern"}};
    case FolderTool::grep:
      return {
          "在工作文件夹中按正则查找文本，返回相对文件名、行号和摘录。可用 path 限定子目录、include 限定文件通配符。",
          Json{{"pattern", text_schema()}, {"path", text_schema()}, {"include", text_schema()}},
          {"pattern"}};
    case FolderTool::read:
      return {
          "读取工作文件夹中的 UTF-8 文本。path 使用相对路径，offset 为从 0 开始的字符偏移。若有 nextOffset "
          "可继续读。修改已有文件前先读取。",
          Json{{"path", text_schema()},
               {"offset", count_schema()},
               {"limit", Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 8000}}}},
          {"path"}};
    case FolderTool::write:
      return {
          "在工作文件夹按相对路径创建或完整改写 UTF-8 文件。自动建立缺失的父目录。覆盖已有文件前须在本轮先 "
          "read。局部修改优先 edit。",
          Json{{"path", text_schema()}, {"content", text_schema()}},
          {"path", "content"}};
    case FolderTool::edit:
      return {"编辑本轮已 read 的原文件。用 new_string 替换唯一的 old_string；明确需要替换所有匹配时使用 replace_all。",
              Json{{"path", text_schema()},
                   {"old_string", text_schema()},
                   {"new_string", text_schema()},
                   {"replace_all", Json{{"type", "boolean"}}}},
              {"path", "old_string", "new_string"}};
    case FolderTool::list_workspaces:
      return {"列出可用的本机工作区。按用户的目录名、文件名或任务选择目标；同名时结合上级目录区分。",
              Json{{"offset", count_schema()}},
              {}};
  }
  // Reached only for a value outside the switch's cases; it gives an empty description, properties
  // and required list.
  return {};
}

Json definition_for(std::string_view name, FolderTool tool, std::size_t projects, bool all_projects) {
  Definition shape = definition_of(tool);
  // list_workspaces never takes a project, and its required list is removed from the parameters.
  if (tool == FolderTool::list_workspaces) {
    Json definition = build_tool_definition(name, shape.description, std::move(shape.properties), {});
    definition["function"]["parameters"].erase("required");
    return definition;
  }
  // In all-projects mode every other tool gains a project member. It is required only with two or
  // more projects: 1 leaves it optional, and 2 makes it required.
  if (all_projects) {
    shape.properties["project"] =
        Json{{"type", "string"}, {"description", "list_workspaces 返回的本机工作区 ID，或唯一的工作区名称。"}};
    if (projects >= 2) shape.required.emplace_back("project");
  }
  return build_tool_definition(name, shape.description, std::move(shape.properties), std::move(shape.required));
}

bool with_folders(const ToolOffer& offer) { return offer.folders.has_value(); }
bool in_all_projects_mode(const ToolOffer& offer) { return offer.folders && offer.folders->all_projects; }

template <FolderTool tool>
Json folder_definition(const ToolOffer& offer) {
  // Without folders, a default-built ProjectFolders supplies the count and mode.
  const ProjectFolders folders = offer.folders.value_or(ProjectFolders{});
  // A linear search for the tool's own name in kNames; the null Json below is reached only for a
  // tool missing from kNames.
  for (const FolderToolName& named : kNames) {
    if (named.tool == tool) return definition_for(named.name, tool, folders.projects, folders.all_projects);
  }
  return Json();
}

// The members the event keeps, and the first places found or the first projects' labels.
ToolSummary folder_summary(const Json&, const Json& value) {
  Json out = Json::object();
  // Copies just these members, and only those the result holds.
  for (const char* key : {"project", "projectId", "path", "count", "bytes", "truncated"}) {
    if (const Json* member = find_member(value, key)) out[key] = *member;
  }
  const Json& results = member_or_null(value, "results");
  const Json& projects = member_or_null(value, "projects");
  Json entries = Json::array();
  // A results array takes precedence over projects; its locations become the entries.
  if (results.is_array()) {
    entries = text_array(result_locations(results));
  } else if (projects.is_array()) {
    // i counts projects rather than entries, so an unlabelled project still uses one of the six
    // places. For example, 8 projects with the second unlabelled give 5 labels.
    for (std::size_t i = 0; i < projects.size() && i < kMaxListedProjects; ++i) {
      const std::string* label = text_member(projects[i], "label");
      if (label == nullptr) continue;
      entries.push_back(std::string(prefix_chars(*label, kProjectLabelChars)));
    }
  }
  out["entries"] = std::move(entries);
  return {"completed", std::move(out)};
}

// The executor's branch: after the session re-check, the main agent's task on the
// blocking pool; a task that dies gives "本地任务意外中断".
Result<Json> run_folder_entry(const ToolExecution& call) {
  // Checked in order: session, then project scope, then auth. A missing auth gives the task-lost
  // text.
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  if (call.project_scope == nullptr) return fail(std::string(tool_text::kNoProjectFolder));
  if (call.auth == nullptr) return fail(std::string(tool_text::kTaskLost));
  // Captures everything by value, including shared pointers to auth and scope, so the task does
  // not refer to call after it is spawned.
  auto task = spawn_blocking([auth = call.auth, access_id = std::string(call.access_id),
                              workspace_id = std::string(call.workspace_id), run = call.run,
                              name = std::string(call.name), arguments = call.arguments, scope = call.project_scope] {
    return main_agent_folder_task(*auth, access_id, workspace_id, run, name, arguments, *scope);
  });
  // Blocks this thread until the pooled task ends, and moves its result out.
  return std::move(task->wait());
}

template <FolderTool tool>
constexpr ToolEntry folder_tool(std::string_view name) {
  return ToolEntry{.name = name,
                   .family = kFamily,
                   .built = true,
                   .offered = with_folders,
                   .definition = folder_definition<tool>,
                   .summary = folder_summary,
                   .note = note_local_use,
                   .local = true,
                   .run = run_folder_entry};
}

template <FolderTool tool>
constexpr ToolEntry changing_folder_tool(std::string_view name) {
  ToolEntry entry = folder_tool<tool>(name);
  entry.history_entry = path_history_entry;
  entry.state_changing = true;
  return entry;
}

constexpr ToolEntry workspaces_tool(std::string_view name) {
  // Overrides with_folders, so list_workspaces is offered only in all-projects mode.
  ToolEntry entry = folder_tool<FolderTool::list_workspaces>(name);
  entry.offered = in_all_projects_mode;
  return entry;
}

// Each entry's template argument must match the kNames position it reads its name from.
constexpr std::array kTools = {
    folder_tool<FolderTool::list_directory>(kNames[0].name),
    folder_tool<FolderTool::glob>(kNames[1].name),
    folder_tool<FolderTool::grep>(kNames[2].name),
    folder_tool<FolderTool::read>(kNames[3].name),
    changing_folder_tool<FolderTool::write>(kNames[4].name),
    changing_folder_tool<FolderTool::edit>(kNames[5].name),
    workspaces_tool(kNames[6].name),
};

}  // namespace

// Gives all seven folder entries, list_workspaces included, in catalogue order.
std::span<const ToolEntry> folder_tools() { return kTools; }

// Builds the definitions in catalogue order from the given project count and mode; list_workspaces
// is left out outside all-projects mode.
Json folder_tool_definitions(std::size_t projects, bool all_projects) {
  Json out = Json::array();
  for (const FolderToolName& named : kNames) {
    if (named.tool == FolderTool::list_workspaces && !all_projects) continue;
    out.push_back(definition_for(named.name, named.tool, projects, all_projects));
  }
  return out;
}

// A linear search of kNames that gives nullopt for any name not listed there.
std::optional<FolderTool> folder_tool_named(std::string_view name) {
  for (const FolderToolName& named : kNames) {
    if (named.name == name) return named.tool;
  }
  return std::nullopt;
}

Result<Json> run_folder_tool(ChatProjectScope& scope, AccountConnection& connection, std::string_view workspace_id,
                             std::string_view name, const Json& arguments) {
  const auto tool = folder_tool_named(name);
  // An unknown name fails with kUnknownFolderTool before the scope or connection is touched.
  if (!tool) return fail(std::string(kUnknownFolderTool));
  return run_folder_tool(scope, connection, workspace_id, *tool, arguments);
}

Result<Json> main_agent_folder_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                                    const RunSignal& run, std::string_view name, const Json& arguments,
                                    ProjectScope& scope) {
  // Workspace access is checked first, then the scope is locked; a failed lock gives
  // kFolderToolsUnavailable rather than the lock's own error.
  auto store = require_workspace_access(auth, access_id, workspace_id);
  if (!store) return fail(std::move(store.error()));
  auto locked = scope.lock();
  if (!locked) return fail(std::string(kFolderToolsUnavailable));
  // The cancel check comes after the lock is taken, so a run cancelled while the lock was awaited
  // does no folder work.
  if (Status go_on = check_run_cancelled(run); !go_on) return fail(std::move(go_on.error()));
  return run_folder_tool(**locked, *(*store)->connection, workspace_id, name, arguments);
}

// The sub-agent's variant passes the lock's own error through, and it makes no cancel check since
// it is given no run signal.
Result<Json> subagent_folder_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                                  std::string_view name, const Json& arguments, ProjectScope& scope) {
  auto store = require_workspace_access(auth, access_id, workspace_id);
  if (!store) return fail(std::move(store.error()));
  auto locked = scope.lock();
  if (!locked) return fail(std::move(locked.error()));
  return run_folder_tool(**locked, *(*store)->connection, workspace_id, name, arguments);
}

}  // namespace quarvel
