/*
 * Filters skills by the names a message picked. is_picked_skill decides one name value, and
 * list_skills_result applies it to the "skills" array of the workspace's catalogued extension
 * listing, returning only that array.
 */
#include "local_agent/extensions/skill_picks.hpp"

#include <algorithm>

#include "local_agent/extensions/personal_skills.hpp"

namespace quarvel {

bool is_picked_skill(const std::vector<std::string>& picked_names, const Json& value) {
  // An empty pick list means no restriction, so even a missing or non-string name passes.
  if (picked_names.empty()) return true;
  return value.is_string() && std::ranges::find(picked_names, value.get_ref<const std::string&>()) != picked_names.end();
}

Result<Json> list_skills_result(const std::vector<std::string>& picked_names, AccountConnection& connection,
                                std::string_view workspace_id) {
  auto listing = catalogued_extensions(connection, workspace_id);
  if (!listing) return fail(std::move(listing.error()));
  Json kept = Json::array();
  for (Json& skill : (*listing)["skills"]) {
    const auto name = skill.find("name");
    if (is_picked_skill(picked_names, name != skill.end() ? *name : Json())) kept.push_back(std::move(skill));
  }
  return Json{{"skills", std::move(kept)}};
}

}  // namespace quarvel
