#include "local_agent/extensions/extension_listing.hpp"

#include <algorithm>

#include "auth/require_session.hpp"
#include "auth/require_workspace_access.hpp"
#include "local_agent/extensions/mcp_servers.hpp"
#include "local_agent/extensions/personal_skills.hpp"
#include "local_agent/skill_library/skill_catalogue.hpp"

namespace quarvel {
namespace {

bool is_listed(const Json& skills, std::string_view id) {
  return std::ranges::any_of(skills, [&](const Json& skill) {
    const auto name = skill.find("name");
    return name != skill.end() && name->is_string() && name->get_ref<const std::string&>() == id;
  });
}

Status remove_extension(AccountConnection& connection, std::string_view workspace_id, std::string_view kind,
                        std::string_view id) {
  if (kind == "skill") {
    auto skill = get_personal_skill(connection, workspace_id, id);
    if (!skill) return fail(std::move(skill.error()));
    auto deleted = delete_personal_skill(*skill, connection, workspace_id);
    if (!deleted) return fail(std::move(deleted.error()));
    return {};
  }
  if (kind == "mcp") return remove_mcp_server(connection, workspace_id, id);
  return fail(std::string(kUnknownExtensionKind));
}

}  // namespace

Result<Json> list_extensions_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id) {
  auto store = require_workspace_access(auth, access_id, workspace_id);
  if (!store) return fail(std::move(store.error()));
  auto listing = list_workspace_extensions(*(*store)->connection, workspace_id);
  if (!listing) return fail(std::move(listing.error()));
  Json available = Json::array();
  for (const CatalogueSkill& row : catalogue_skills()) {
    if (row.is_library() && !is_listed((*listing)["skills"], row.id)) available.push_back(skill_summary_json(row));
  }
  (*listing)["available"] = std::move(available);
  if (auto again = require_session(auth, access_id); !again) return fail(std::move(again.error()));
  return listing;
}

Status remove_extension_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                             std::string_view kind, std::string_view id) {
  auto store = require_workspace_access(auth, access_id, workspace_id);
  if (!store) return fail(std::move(store.error()));
  if (Status removed = remove_extension(*(*store)->connection, workspace_id, kind, id); !removed) return removed;
  if (auto again = require_session(auth, access_id); !again) return fail(std::move(again.error()));
  return {};
}

}  // namespace quarvel
