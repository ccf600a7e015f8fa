/*
 * Reads and writes a workspace's personal skills and MCP server rows through fixed SQL statements.
 * Each public function taking an AccountConnection locks it and runs its statements under that one
 * lock, while list_rows and list_mcp_servers work on a database already locked, so
 * list_workspace_extensions can read both lists under a single lock. The per-workspace caps live
 * inside the INSERT statements, so the count and the insert are one statement. Adds and
 * conditional removes report success from the changed-row count, and INSERT OR IGNORE turns a
 * uniqueness conflict into zero changes rather than an error.
 */
#include "local_agent_store/extensions.hpp"

#include <cstdint>
#include <utility>

namespace quarvel {
namespace {

constexpr std::string_view kListSkills =
    "SELECT name,description FROM local_personal_skills WHERE workspace_id=?1 ORDER BY name";
// The SELECT yields no row, and so inserts nothing, once the workspace already has 48 rows whose
// name does not begin with 'library:'. For example, 47 own skills plus 10 library skills count as
// 47 and the insert goes ahead; at 48 own skills it changes 0 rows.
constexpr std::string_view kAddSkill =
    "INSERT OR IGNORE INTO local_personal_skills(workspace_id, name, description, instructions)\n"
    "         SELECT ?1, ?2, ?3, ?4 WHERE (SELECT count(*) FROM local_personal_skills WHERE workspace_id=?1 AND name "
    "NOT LIKE 'library:%') < 48";
// Has no count condition, so library rows are never capped, and OR IGNORE leaves an existing row
// with this key as it is.
constexpr std::string_view kAddLibrarySkill =
    "INSERT OR IGNORE INTO local_personal_skills(workspace_id,name,description,instructions)\n"
    "         VALUES(?1,?2,?3,?4)";
constexpr std::string_view kReadSkill =
    "SELECT name,description,instructions FROM local_personal_skills WHERE workspace_id=?1 AND name=?2";
// Matches all three text columns, so a row whose description or instructions changed since the
// caller read it is left alone and the run reports 0 changes.
constexpr std::string_view kRemoveSkill =
    "DELETE FROM local_personal_skills WHERE workspace_id=?1 AND name=?2 AND description=?3 AND instructions=?4";
constexpr std::string_view kListServers = "SELECT id,name FROM local_mcp_servers WHERE workspace_id=?1 ORDER BY name";
// The 16 here is the same number as kMaxMcpServersPerWorkspace; changing one needs the other.
constexpr std::string_view kAddServer =
    "INSERT OR IGNORE INTO local_mcp_servers(workspace_id, id, name, endpoint)\n"
    "         SELECT ?1, ?2, ?3, ?4 WHERE (SELECT count(*) FROM local_mcp_servers WHERE workspace_id=?1) < 16";
constexpr std::string_view kReadServer = "SELECT name,endpoint FROM local_mcp_servers WHERE workspace_id=?1 AND id=?2";
// Only the key is matched, so deleting a row that is not there changes nothing and is not an
// error.
constexpr std::string_view kRemoveServer = "DELETE FROM local_mcp_servers WHERE workspace_id=?1 AND id=?2";

// Each row's two texts as an object with these keys.
Result<Json> list_rows(SqliteDb& db, std::string_view sql, std::string_view workspace_id, const char* first,
                       const char* second) {
  // Binds only ?1 and steps until step reports no more rows; an empty workspace gives []. Any
  // error discards the rows already gathered.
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
    // Filled member by member: a braced list would build each pair as an array first.
    Json& entry = rows.emplace_back(Json::object());
    entry.emplace(first, std::move(*a));
    entry.emplace(second, std::move(*b));
  }
}

// A skill's four columns as the statements bind them.
Result<std::int64_t> run_skill_statement(AccountConnection& connection, std::string_view sql,
                                         std::string_view workspace_id, const PersonalSkillRow& skill) {
  // The lock is held for this one run, whose result is the number of changed rows. Every skill
  // statement binds workspace, name, description and instructions as ?1 to ?4 in this order.
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  return (*db)->run(sql, {workspace_id, std::string_view(skill.name), std::string_view(skill.description),
                          std::string_view(skill.instructions)});
}

}  // namespace

// The lock stays held across both queries: the server list goes through list_mcp_servers on the
// locked database rather than taking the lock a second time.
Result<Json> list_workspace_extensions(AccountConnection& connection, std::string_view workspace_id) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto skills = list_rows(**db, kListSkills, workspace_id, "name", "description");
  if (!skills) return fail(std::move(skills.error()));
  auto servers = list_mcp_servers(**db, workspace_id);
  if (!servers) return fail(std::move(servers.error()));
  return Json{{"servers", std::move(*servers)}, {"skills", std::move(*skills)}};
}

Result<Json> list_mcp_servers(SqliteDb& db, std::string_view workspace_id) {
  return list_rows(db, kListServers, workspace_id, "id", "name");
}

Result<bool> add_mcp_server_row(AccountConnection& connection, std::string_view workspace_id, std::string_view id,
                                std::string_view name, std::string_view endpoint) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto changed = (*db)->run(kAddServer, {workspace_id, id, name, endpoint});
  if (!changed) return fail(std::move(changed.error()));
  // Zero changes means either a conflicting row or the cap of 16; the caller cannot tell which.
  return *changed != 0;
}

Result<std::optional<McpServerRow>> read_mcp_server_row(AccountConnection& connection, std::string_view workspace_id,
                                                        std::string_view id) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto query = (*db)->prepare(kReadServer);
  if (!query) return fail(std::move(query.error()));
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(std::move(bound.error()));
  if (auto bound = query->bind_text(2, id); !bound) return fail(std::move(bound.error()));
  auto row = query->step();
  if (!row) return fail(std::move(row.error()));
  // No row gives an empty optional, which is distinct from a failure.
  if (!*row) return std::optional<McpServerRow>();
  auto name = query->column_text(0);
  if (!name) return fail(std::move(name.error()));
  auto endpoint = query->column_text(1);
  if (!endpoint) return fail(std::move(endpoint.error()));
  return std::optional<McpServerRow>(McpServerRow{std::move(*name), std::move(*endpoint)});
}

Status remove_mcp_server_row(AccountConnection& connection, std::string_view workspace_id, std::string_view id) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  // The change count is ignored, so a missing row also yields success.
  auto removed = (*db)->run(kRemoveServer, {workspace_id, id});
  if (!removed) return fail(std::move(removed.error()));
  return {};
}

Result<bool> add_personal_skill_row(AccountConnection& connection, std::string_view workspace_id,
                                    const PersonalSkillRow& skill) {
  auto added = run_skill_statement(connection, kAddSkill, workspace_id, skill);
  if (!added) return fail(std::move(added.error()));
  // False when the name conflicted or the workspace already had 48 own skills.
  return *added != 0;
}

Status add_library_skill_row(AccountConnection& connection, std::string_view workspace_id,
                             const PersonalSkillRow& skill) {
  // Zero changes, meaning the row already existed, is still success.
  auto added = run_skill_statement(connection, kAddLibrarySkill, workspace_id, skill);
  if (!added) return fail(std::move(added.error()));
  return {};
}

Result<std::optional<PersonalSkillRow>> read_personal_skill_row(AccountConnection& connection,
                                                                std::string_view workspace_id, std::string_view name) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto query = (*db)->prepare(kReadSkill);
  if (!query) return fail(std::move(query.error()));
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(std::move(bound.error()));
  if (auto bound = query->bind_text(2, name); !bound) return fail(std::move(bound.error()));
  auto row = query->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<PersonalSkillRow>();
  PersonalSkillRow skill;
  // Fills the fields through pointers by column index; the indices must follow kReadSkill's SELECT
  // list of name, description and instructions.
  for (auto [column, text] : {std::pair{0, &skill.name}, {1, &skill.description}, {2, &skill.instructions}}) {
    auto value = query->column_text(column);
    if (!value) return fail(std::move(value.error()));
    *text = std::move(*value);
  }
  return std::optional<PersonalSkillRow>(std::move(skill));
}

Result<bool> remove_personal_skill_row(AccountConnection& connection, std::string_view workspace_id,
                                       const PersonalSkillRow& skill) {
  auto removed = run_skill_statement(connection, kRemoveSkill, workspace_id, skill);
  if (!removed) return fail(std::move(removed.error()));
  // False when no row matched all three columns, for example after an edit.
  return *removed != 0;
}

}  // namespace quarvel
