#pragma once
// What a turn knows of its chat's project before the model is called: the projects the
// chat may use (the turn's scope, kept for all its folder tools, terminal commands and
// visual designs) and, for a chat with one project, that project's rule file and skills:
// {"rule": null or {"file", "instructions"}, "skills": [{"name", "path"}, ...]}.
//
// Rule files are "AGENTS.md", else "CLAUDE.md": a regular file of at most 64 KiB of UTF-8;
// anything else is passed over silently. Skills are the sub-folders of ".tvq/skills", then
// ".agents/skills" (first listing page only) that hold a regular "SKILL.md", at most 32.
//
// Blocking (database and files): run it on the blocking pool. It holds the scope's lock for
// the whole load and the connection's only while the project is resolved and opened.
#include <memory>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_folder/project_scope.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxRuleFileBytes = 64 * 1024;
inline constexpr std::size_t kMaxProjectSkills = 32;
inline constexpr std::size_t kMaxSkillNameBytes = 100;

struct TurnProjects {
  std::shared_ptr<ProjectScope> scope;  // null: the chat may use no project
  std::optional<Json> context;          // none: all-projects mode, or no rule file and no skill
};

// Errors: the scope's texts (a missing chat, the database's), a poisoned lock's, and the
// moved-folder text when the chat's one project can no longer be opened as it was added.
Result<TurnProjects> load_project_context(AccountConnection& connection, std::string_view workspace_id,
                                          std::string_view chat_id);

}  // namespace quarvel
