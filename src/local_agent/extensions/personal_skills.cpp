/*
 * Checks and stores a workspace's personal skills, reads and deletes them, and turns them into
 * SKILL.md text for the agent. It also shapes the store's listing with catalogue data. Tool
 * arguments first pass through required_text_arg for trimming and byte limits, then the name,
 * one-line and store checks. A store result that is an empty optional or false becomes one of this
 * module's refusal texts. catalogued_extensions is the listing the page listing and the
 * picked-extension check start from.
 */
#include "local_agent/extensions/personal_skills.hpp"

#include <algorithm>

#include "local_agent/extensions/tool_arguments.hpp"

namespace quarvel {
namespace {

bool is_skill_name(std::string_view name) {
  // Only "-", digits and lower-case ASCII letters are allowed, with no hyphen at either end and
  // none doubled: "web-search" passes, while "-web", "web-" and "web--search" fail.
  const bool allowed = std::ranges::all_of(name, [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
  return allowed && name.front() != '-' && name.back() != '-' && name.find("--") == std::string_view::npos;
}

// A user's skill as the SKILL.md text the model reads.
std::string skill_markdown(const PersonalSkill& skill) {
  // Front matter with a name line and a description line, a blank line, then the instructions
  // unchanged; the description is held to one line at creation, so the front matter keeps its two
  // fields.
  return "---\nname: " + skill.name + "\ndescription: " + skill.description + "\n---\n\n" + skill.instructions;
}

// The store's skill rows as the agent sees them: an installed library skill as its catalogue
// summary; then the built-in skills.
void catalogue_skill_rows(Json& skills) {
  // Entries are rebuilt into a new array: a row whose name is a catalogue id becomes that skill's
  // summary, and every other row is moved over as it is.
  Json listed = Json::array();
  for (Json& skill : skills) {
    const auto name = skill.find("name");
    const CatalogueSkill* row =
        name != skill.end() && name->is_string() ? find_catalogue_skill(name->get_ref<const std::string&>()) : nullptr;
    listed.push_back(row != nullptr ? skill_summary_json(*row) : std::move(skill));
  }
  // Non-library catalogue entries are appended after all rows, whether or not any row matched
  // them.
  for (const CatalogueSkill& row : catalogue_skills()) {
    if (!row.is_library()) listed.push_back(skill_summary_json(row));
  }
  skills = std::move(listed);
}

}  // namespace

Result<Json> create_personal_skill(AccountConnection& connection, std::string_view workspace_id, const Json& arguments) {
  auto name = required_text_arg(arguments, "name", kMaxSkillNameBytes);
  if (!name) return fail(std::move(name.error()));
  // The name format is checked only after trimming and the 64-byte limit.
  if (!is_skill_name(*name)) return fail(std::string(kSkillNameInvalid));
  auto description = required_text_arg(arguments, "description", kMaxSkillDescriptionBytes);
  if (!description) return fail(std::move(description.error()));
  // A carriage return or line feed anywhere in the trimmed description refuses it.
  if (description->find_first_of("\r\n") != std::string::npos) return fail(std::string(kSkillDescriptionNotOneLine));
  auto instructions = required_text_arg(arguments, "instructions", kMaxSkillInstructionsBytes);
  if (!instructions) return fail(std::move(instructions.error()));

  auto added = add_personal_skill_row(connection, workspace_id, {*name, *description, std::move(*instructions)});
  if (!added) return fail(std::move(added.error()));
  // false from the store means the name is taken or the workspace's own skills are at their limit;
  // nothing was stored.
  if (!*added) return fail(std::string(kSkillTakenOrFull));
  return Json{{"name", std::move(*name)}, {"description", std::move(*description)}};
}

Result<PersonalSkill> get_personal_skill(AccountConnection& connection, std::string_view workspace_id,
                                         std::string_view name) {
  auto row = read_personal_skill_row(connection, workspace_id, name);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(std::string(kSkillNotFound));
  return std::move(**row);
}

Result<PersonalSkill> find_personal_skill(AccountConnection& connection, std::string_view workspace_id,
                                          const Json& arguments) {
  auto name = required_text_arg(arguments, "name", kMaxSkillNameBytes);
  if (!name) return fail(std::move(name.error()));
  // Any name with ':' is taken as a catalogue id and refused before the store is read.
  if (name->find(':') != std::string::npos) return fail(std::string(kSkillNotOwn));
  return get_personal_skill(connection, workspace_id, *name);
}

Result<Json> delete_personal_skill(const PersonalSkill& skill, AccountConnection& connection,
                                   std::string_view workspace_id) {
  auto deleted = remove_personal_skill_row(connection, workspace_id, skill);
  if (!deleted) return fail(std::move(deleted.error()));
  // false means the stored row no longer matches the one read, so nothing was deleted.
  if (!*deleted) return fail(std::string(kSkillChanged));
  return Json{{"name", skill.name}};
}

Result<Json> load_skill_markdown(AccountConnection& connection, std::string_view workspace_id, const Json& arguments) {
  auto name = required_text_arg(arguments, "name", kMaxSkillNameBytes);
  if (!name) return fail(std::move(name.error()));
  const CatalogueSkill* listed = find_catalogue_skill(*name);
  // A built-in catalogue skill is answered from builtin_skill_text with empty stored text, without
  // reading the store.
  if (listed != nullptr && !listed->is_library()) {
    return Json{{"name", *name}, {"markdown", builtin_skill_text(*name, {})}};
  }
  auto skill = get_personal_skill(connection, workspace_id, *name);
  if (!skill) return fail(std::move(skill.error()));
  // An installed library skill wraps its stored instructions through builtin_skill_text; only a
  // user's own skill is rendered by skill_markdown.
  std::string markdown = listed != nullptr ? builtin_skill_text(*name, skill->instructions) : skill_markdown(*skill);
  return Json{{"name", std::move(*name)}, {"markdown", std::move(markdown)}};
}

Status insert_library_skill(AccountConnection& connection, std::string_view workspace_id, const CatalogueSkill& row,
                            std::string_view text) {
  // The stored name is the catalogue id and the description is the catalogue's, so only the text
  // comes from the download.
  return add_library_skill_row(connection, workspace_id,
                               {std::string(row.id), std::string(row.description), std::string(text)});
}

Result<Json> catalogued_extensions(AccountConnection& connection, std::string_view workspace_id) {
  auto listing = list_workspace_extensions(connection, workspace_id);
  if (!listing) return fail(std::move(listing.error()));
  // Only the "skills" member is rewritten; "servers" is returned as the store listed it.
  catalogue_skill_rows((*listing)["skills"]);
  return listing;
}

}  // namespace quarvel
