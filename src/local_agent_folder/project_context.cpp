/*
 * Builds what a turn knows of its chat's projects before the model runs: the chat's project scope
 * and, when the chat is held to one project, that project's rule file and skill list.
 * load_project_context resolves the scope, locks it, opens the project through open_chat_project,
 * then hands the opened folder to rule_of and skills_of; skills are found by running the
 * list_directory tool body on each skill folder.
 */
#include "local_agent_folder/project_context.hpp"

#include <array>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "local_agent_folder/folder_tools.hpp"
#include "local_agent_folder/project_resolution.hpp"

namespace quarvel {
namespace {

// Order matters: the first file that reads and is valid UTF-8 wins, so CLAUDE.md is used only when
// AGENTS.md fails either test.
constexpr std::array<std::string_view, 2> kRuleFiles = {"AGENTS.md", "CLAUDE.md"};
constexpr std::array<std::string_view, 2> kSkillFolders = {".tvq/skills", ".agents/skills"};

Json rule_of(const FolderReadState& folder) {
  for (const std::string_view name : kRuleFiles) {
    auto text = read_text_in_folder(folder.root.get(), name, kMaxRuleFileBytes);
    if (!text || !is_valid_utf8(*text)) continue;
    return Json{{"file", name}, {"instructions", std::move(*text)}};
  }
  return nullptr;
}

Json skills_of(FolderReadState& folder) {
  Json skills = Json::array();
  for (const std::string_view skill_folder : kSkillFolders) {
    // The cap is checked in both loops, so the second folder is not listed once the first already
    // gave kMaxProjectSkills.
    if (skills.size() >= kMaxProjectSkills) break;
    auto listed = folder_tool_body(folder, FolderTool::list_directory, Json{{"path", skill_folder}});
    if (!listed) continue;
    const auto results = listed->find("results");
    if (results == listed->end() || !results->is_array()) continue;
    for (const Json& element : *results) {
      if (skills.size() >= kMaxProjectSkills) break;
      if (!element.is_string()) continue;
      std::string_view entry = element.get_ref<const std::string&>();
      // Only entries ending in "/" count as sub-folders; "review/" becomes the name "review" and
      // the path ".tvq/skills/review/SKILL.md".
      if (!entry.ends_with('/')) continue;
      entry.remove_suffix(1);
      if (entry.size() > kMaxSkillNameBytes || entry.starts_with('.')) continue;
      std::string path = std::string(skill_folder) + "/" + std::string(entry) + "/SKILL.md";
      // A sub-folder whose SKILL.md cannot be opened in the folder is passed over.
      if (!open_file_in_folder(folder.root.get(), path)) continue;
      skills.push_back(Json{{"name", entry}, {"path", std::move(path)}});
    }
  }
  return skills;
}

}  // namespace

Result<TurnProjects> load_project_context(AccountConnection& connection, std::string_view workspace_id,
                                          std::string_view chat_id) {
  auto scope = chat_project_scope(connection, workspace_id, chat_id);
  if (!scope) return fail(std::move(scope.error()));
  TurnProjects out{std::move(*scope), std::nullopt};
  // A null scope means the chat may use no project, so there is nothing to lock or describe.
  if (out.scope == nullptr) return out;
  auto locked = out.scope->lock();
  if (!locked) return fail(std::move(locked.error()));
  // All-projects mode has no single project to describe, so the turn gets only the scope.
  if ((*locked)->all_projects) return out;

  // An empty arguments object carries no "project" member, so the chat's own project is opened;
  // its failure fails the whole load.
  auto project = open_chat_project((*locked)->projects, connection, workspace_id, Json::object());
  if (!project) return fail(std::move(project.error()));
  Json rule = rule_of(project->folder);
  Json skills = skills_of(project->folder);
  // The context stays empty unless a rule file or at least one skill was found.
  if (!rule.is_null() || !skills.empty()) out.context = Json{{"rule", std::move(rule)}, {"skills", std::move(skills)}};
  return out;
}

}  // namespace quarvel
