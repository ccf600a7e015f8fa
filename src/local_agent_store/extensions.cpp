#include "local_agent_store/extensions.hpp"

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

}  // namespace

Result<Json> list_workspace_extensions(AccountConnection& connection, std::string_view workspace_id) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto skills = list_rows(**db, kListSkills, workspace_id, "name", "description");
  if (!skills) return fail(std::move(skills.error()));
  auto servers = list_rows(**db, kListServers, workspace_id, "id", "name");
  if (!servers) return fail(std::move(servers.error()));
  return Json{{"servers", std::move(*servers)}, {"skills", std::move(*skills)}};
}

}  // namespace quarvel
