#pragma once
// The blocking tasks of the page's skill commands. Each passes the workspace gate (which may
// ask the account service) before its work and the session gate after it: a session that
// ended meanwhile turns the answer into the gate's text, while what was stored stays.
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/skill_library/skill_catalogue.hpp"

namespace quarvel {

inline constexpr std::string_view kNoInstallableSkill = "未找到可安装的技能";

// A user's skill from the page, under the rules of a skill the agent saves.
// Answers {"description", "name"}.
Result<Json> save_skill_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                             std::string_view name, std::string_view description, std::string_view instructions);

// {"markdown", "name"}: a user's skill as its SKILL.md text; a catalogue skill (installed,
// for a library one) as its title, its description and an example request.
Result<Json> view_skill_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                             std::string_view name);

// Stores a downloaded library file as the workspace's skill of the row's id; an installed
// skill keeps its stored text.
Status install_library_skill(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                             const CatalogueSkill& row, std::string_view text);

// The library row that `name` installs: kNoInstallableSkill for a built-in skill, a personal
// skill's name or anything else.
Result<const CatalogueSkill*> installable_skill(std::string_view name);

}  // namespace quarvel
