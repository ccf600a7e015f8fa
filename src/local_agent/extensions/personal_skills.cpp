#include "local_agent/extensions/personal_skills.hpp"

#include <algorithm>

#include "local_agent/extensions/mcp_servers.hpp"
#include "local_agent/extensions/tool_arguments.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kCreate =
    "INSERT OR IGNORE INTO local_personal_skills(workspace_id, name, description, instructions)\n"
    "         SELECT ?1, ?2, ?3, ?4 WHERE (SELECT count(*) FROM local_personal_skills WHERE workspace_id=?1 AND name "
    "NOT LIKE 'library:%') < 48";
constexpr std::string_view kInstall =
    "INSERT OR IGNORE INTO local_personal_skills(workspace_id,name,description,instructions)\n"
    "         VALUES(?1,?2,?3,?4)";
constexpr std::string_view kLookup =
    "SELECT name,description,instructions FROM local_personal_skills WHERE workspace_id=?1 AND name=?2";
constexpr std::string_view kDelete =
    "DELETE FROM local_personal_skills WHERE workspace_id=?1 AND name=?2 AND description=?3 AND instructions=?4";
constexpr std::string_view kListing =
    "SELECT name,description FROM local_personal_skills WHERE workspace_id=?1 ORDER BY name";

bool is_skill_name(std::string_view name) {
  const bool allowed = std::ranges::all_of(name, [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
  return allowed && name.front() != '-' && name.back() != '-' && name.find("--") == std::string_view::npos;
}

// A user's skill as the SKILL.md text the model reads.
std::string skill_markdown(const PersonalSkill& skill) {
  return "---\nname: " + skill.name + "\ndescription: " + skill.description + "\n---\n\n" + skill.instructions;
}

Result<Json> listed_skills(SqliteDb& db, std::string_view workspace_id) {
  auto query = db.prepare(kListing);
  if (!query) return fail(std::move(query.error()));
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(std::move(bound.error()));
  Json skills = Json::array();
  for (;;) {
    auto row = query->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto name = query->column_text(0);
    if (!name) return fail(std::move(name.error()));
    auto description = query->column_text(1);
    if (!description) return fail(std::move(description.error()));
    if (const CatalogueSkill* listed = find_catalogue_skill(*name)) {
      skills.push_back(skill_summary_json(*listed));
    } else {
      // Filled member by member: a braced list would build each pair as an array first.
      Json& skill = skills.emplace_back(Json::object());
      skill.emplace("description", std::move(*description));
      skill.emplace("name", std::move(*name));
    }
  }
  for (const CatalogueSkill& row : catalogue_skills()) {
    if (!row.is_library()) skills.push_back(skill_summary_json(row));
  }
  return skills;
}

}  // namespace

Result<Json> create_personal_skill(AccountConnection& connection, std::string_view workspace_id, const Json& arguments) {
  auto name = required_text_arg(arguments, "name", kMaxSkillNameBytes);
  if (!name) return fail(std::move(name.error()));
  if (!is_skill_name(*name)) return fail(std::string(kSkillNameInvalid));
  auto description = required_text_arg(arguments, "description", kMaxSkillDescriptionBytes);
  if (!description) return fail(std::move(description.error()));
  if (description->find_first_of("\r\n") != std::string::npos) return fail(std::string(kSkillDescriptionNotOneLine));
  auto instructions = required_text_arg(arguments, "instructions", kMaxSkillInstructionsBytes);
  if (!instructions) return fail(std::move(instructions.error()));

  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto inserted = (*db)->run(kCreate, {workspace_id, std::string_view(*name), std::string_view(*description),
                                       std::string_view(*instructions)});
  if (!inserted) return fail(std::move(inserted.error()));
  if (*inserted == 0) return fail(std::string(kSkillTakenOrFull));
  return Json{{"name", std::move(*name)}, {"description", std::move(*description)}};
}

Result<PersonalSkill> get_personal_skill(AccountConnection& connection, std::string_view workspace_id,
                                         std::string_view name) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto query = (*db)->prepare(kLookup);
  if (!query) return fail(std::move(query.error()));
  if (auto bound = query->bind_text(1, workspace_id); !bound) return fail(std::move(bound.error()));
  if (auto bound = query->bind_text(2, name); !bound) return fail(std::move(bound.error()));
  auto row = query->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(std::string(kSkillNotFound));
  auto stored_name = query->column_text(0);
  if (!stored_name) return fail(std::move(stored_name.error()));
  auto description = query->column_text(1);
  if (!description) return fail(std::move(description.error()));
  auto instructions = query->column_text(2);
  if (!instructions) return fail(std::move(instructions.error()));
  return PersonalSkill{std::move(*stored_name), std::move(*description), std::move(*instructions)};
}

Result<PersonalSkill> find_personal_skill(AccountConnection& connection, std::string_view workspace_id,
                                          const Json& arguments) {
  auto name = required_text_arg(arguments, "name", kMaxSkillNameBytes);
  if (!name) return fail(std::move(name.error()));
  if (name->find(':') != std::string::npos) return fail(std::string(kSkillNotOwn));
  return get_personal_skill(connection, workspace_id, *name);
}

Result<Json> delete_personal_skill(const PersonalSkill& skill, AccountConnection& connection,
                                   std::string_view workspace_id) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto deleted = (*db)->run(kDelete, {workspace_id, std::string_view(skill.name), std::string_view(skill.description),
                                      std::string_view(skill.instructions)});
  if (!deleted) return fail(std::move(deleted.error()));
  if (*deleted == 0) return fail(std::string(kSkillChanged));
  return Json{{"name", skill.name}};
}

Result<Json> load_skill_markdown(AccountConnection& connection, std::string_view workspace_id, const Json& arguments) {
  auto name = required_text_arg(arguments, "name", kMaxSkillNameBytes);
  if (!name) return fail(std::move(name.error()));
  const CatalogueSkill* listed = find_catalogue_skill(*name);
  if (listed != nullptr && !listed->is_library()) {
    return Json{{"name", *name}, {"markdown", builtin_skill_text(*name, {})}};
  }
  auto skill = get_personal_skill(connection, workspace_id, *name);
  if (!skill) return fail(std::move(skill.error()));
  std::string markdown = listed != nullptr ? builtin_skill_text(*name, skill->instructions) : skill_markdown(*skill);
  return Json{{"name", std::move(*name)}, {"markdown", std::move(markdown)}};
}

Status insert_library_skill(AccountConnection& connection, std::string_view workspace_id, const CatalogueSkill& row,
                            std::string_view text) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto inserted = (*db)->run(kInstall, {workspace_id, row.id, row.description, text});
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

Result<Json> list_workspace_extensions(AccountConnection& connection, std::string_view workspace_id) {
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto skills = listed_skills(**db, workspace_id);
  if (!skills) return fail(std::move(skills.error()));
  auto servers = list_mcp_servers(**db, workspace_id);
  if (!servers) return fail(std::move(servers.error()));
  return Json{{"skills", std::move(*skills)}, {"servers", std::move(*servers)}};
}

}  // namespace quarvel
