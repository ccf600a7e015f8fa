/*
 * Builds the page's extension listing by taking a workspace's catalogued listing and adding the
 * catalogue's library skills it does not yet hold. It also sends the removal of one extension, by
 * kind, to the personal-skill or MCP-server store.
 */
#include "local_agent/extensions/extension_listing.hpp"

#include <algorithm>

#include "local_agent/extensions/personal_skills.hpp"
#include "local_agent/skill_library/skill_catalogue.hpp"
#include "local_agent_store/extensions.hpp"

namespace quarvel {
namespace {

// True when some entry has a string "name" equal to id; entries without a "name", or with a
// non-string one, never match.
bool is_listed(const Json& skills, std::string_view id) {
  return std::ranges::any_of(skills, [&](const Json& skill) {
    const auto name = skill.find("name");
    return name != skill.end() && name->is_string() && name->get_ref<const std::string&>() == id;
  });
}

}  // namespace

Result<Json> list_page_extensions(AccountConnection& connection, std::string_view workspace_id) {
  auto listing = catalogued_extensions(connection, workspace_id);
  if (!listing) return fail(std::move(listing.error()));
  Json available = Json::array();
  for (const CatalogueSkill& row : catalogue_skills()) {
    // Library catalogue rows only; one whose id already appears as an entry's "name" in the
    // listing's skills is left out of available.
    if (row.is_library() && !is_listed((*listing)["skills"], row.id)) available.push_back(skill_summary_json(row));
  }
  (*listing)["available"] = std::move(available);
  return listing;
}

Status remove_extension(AccountConnection& connection, std::string_view workspace_id, std::string_view kind,
                        std::string_view id) {
  if (kind == "skill") {
    // The skill is read first because the delete requires its name, description and instructions
    // to be unchanged; a missing name fails here, before anything is deleted.
    auto skill = get_personal_skill(connection, workspace_id, id);
    if (!skill) return fail(std::move(skill.error()));
    auto deleted = delete_personal_skill(*skill, connection, workspace_id);
    if (!deleted) return fail(std::move(deleted.error()));
    return {};
  }
  if (kind == "mcp") return remove_mcp_server_row(connection, workspace_id, id);
  return fail(std::string(kUnknownExtensionKind));
}

}  // namespace quarvel
