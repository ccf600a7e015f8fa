#pragma once
// What the page's skill commands do past the command frame's gate, on the account store's
// connection: save the user's own skill, view one, find the library row to install.
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/skill_library/skill_catalogue.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kNoInstallableSkill = "未找到可安装的技能";

// A user's skill from the page, under the rules of a skill the agent saves.
// Answers {"description", "name"}.
Result<Json> save_page_skill(AccountConnection& connection, std::string_view workspace_id, std::string_view name,
                             std::string_view description, std::string_view instructions);

// {"markdown", "name"}: a user's skill as its SKILL.md text; a catalogue skill (installed,
// for a library one) as its title, its description and an example request.
Result<Json> view_page_skill(AccountConnection& connection, std::string_view workspace_id, std::string_view name);

// The library row that `name` installs: kNoInstallableSkill for a built-in skill, a personal
// skill's name or anything else.
Result<const CatalogueSkill*> installable_skill(std::string_view name);

}  // namespace quarvel
