#include "local_agent/extensions/picked_extensions.hpp"

#include <algorithm>
#include <utility>

namespace quarvel {
namespace {

constexpr std::string_view kListSkills =
    "SELECT name,description FROM local_personal_skills WHERE workspace_id=?1 ORDER BY name";
constexpr std::string_view kListServers = "SELECT id,name FROM local_mcp_servers WHERE workspace_id=?1 ORDER BY name";

// Each row's two texts as an object with these keys.
Result<Json> list_rows(SqliteDb& db, std::string_view sql, std::string_view workspace_id, const char* first,
                       const char* second) {
  auto query = db.prepare(sql);
  if (!query) return fail(std::move(query.error()));
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(std::move(bound.error()));
  Json rows = Json::array();
  for (;;) {
    auto row = query->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return rows;
    auto a = query->column_text(0);
    if (!a) return fail(std::move(a.error()));
    auto b = query->column_text(1);
    if (!b) return fail(std::move(b.error()));
    rows.push_back(Json{{first, std::move(*a)}, {second, std::move(*b)}});
  }
}

bool member_equals(const Json& entry, const char* key, std::string_view text) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

}  // namespace

Result<Json> check_picked_extensions(const std::optional<Selection>& picks, AccountConnection& connection,
                                     std::string_view workspace_id) {
  Json listing = Json::object();
  {
    auto db = connection.lock();
    if (!db) return fail(std::move(db.error()));
    auto skills = list_rows(**db, kListSkills, workspace_id, "name", "description");
    if (!skills) return fail(std::move(skills.error()));
    auto servers = list_rows(**db, kListServers, workspace_id, "id", "name");
    if (!servers) return fail(std::move(servers.error()));
    listing["skills"] = std::move(*skills);
    listing["servers"] = std::move(*servers);
  }
  if (!picks) return listing;

  if (picks->server_id) {
    Json kept = Json::array();
    for (auto& server : listing["servers"]) {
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
    if (kept.size() != picks->skill_names.size()) return fail(std::string(kPickedSkillGone));
    listing["skills"] = std::move(kept);
  }
  return listing;
}

std::string picked_extensions_note(const Selection& selection) {
  std::string note;
  if (!selection.skill_names.empty()) {
    note += "本条消息点选了个人技能 ";
    note += write_json(Json(selection.skill_names));
    note += "。逐项用 load_skill 读取所选技能，结合本次任务一起使用。\n";
  }
  if (selection.server_id) {
    note += "本条消息指定 MCP 服务 ";
    append_json_string(note, *selection.server_id);
    note += "。用该服务时先 list_mcp_tools 发现合适的工具。\n";
  }
  return note;
}

}  // namespace quarvel
