/*
 * Narrows a workspace's catalogued listing to the server and skills picked for a message, failing
 * when a pick is no longer listed. It also writes the note that tells the model about the picks.
 * Each kind is filtered on its own, and a kind without picks stays whole.
 */
#include "local_agent/extensions/picked_extensions.hpp"

#include <algorithm>
#include <utility>

#include "local_agent/extensions/personal_skills.hpp"

namespace quarvel {
namespace {

// A missing or non-string member never matches.
bool member_equals(const Json& entry, const char* key, std::string_view text) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

}  // namespace

Result<Json> check_picked_extensions(const std::optional<Selection>& picks, AccountConnection& connection,
                                     std::string_view workspace_id) {
  auto listed = catalogued_extensions(connection, workspace_id);
  if (!listed) return fail(std::move(listed.error()));
  Json listing = std::move(*listed);
  if (!picks) return listing;

  if (picks->server_id) {
    Json kept = Json::array();
    for (auto& server : listing["servers"]) {
      // Matching entries are moved into kept; the listing's array is replaced right after, so the
      // moved-from entries are never read.
      if (member_equals(server, "id", *picks->server_id)) kept.push_back(std::move(server));
    }
    if (kept.empty()) return fail(std::string(kPickedServerGone));
    listing["servers"] = std::move(kept);
  }
  if (!picks->skill_names.empty()) {
    Json kept = Json::array();
    for (auto& skill : listing["skills"]) {
      const bool picked = std::ranges::any_of(
          picks->skill_names, [&](const std::string& name) { return member_equals(skill, "name", name); });
      if (picked) kept.push_back(std::move(skill));
    }
    // Each entry is kept at most once, so a count that differs from the number of picks means some
    // picked name matched nothing; e.g. picks ["a", "b"] with only "a" listed keep one entry and
    // fail.
    if (kept.size() != picks->skill_names.size()) return fail(std::string(kPickedSkillGone));
    listing["skills"] = std::move(kept);
  }
  return listing;
}

std::string picked_extensions_note(const Selection& selection) {
  std::string note;
  if (!selection.skill_names.empty()) {
    note += "本条消息点选了个人技能 ";
    // The names go in as a compact JSON array, each name quoted.
    note += write_json(Json(selection.skill_names));
    note += "。逐项用 load_skill 读取所选技能，结合本次任务一起使用。\n";
  }
  if (selection.server_id) {
    note += "本条消息指定 MCP 服务 ";
    // The server id is appended as a JSON string.
    append_json_string(note, *selection.server_id);
    note += "。用该服务时先 list_mcp_tools 发现合适的工具。\n";
  }
  return note;
}

}  // namespace quarvel
