/*
 * Carries out the page's skill commands on an account connection. Saving packs the page's three
 * texts into the same arguments object that skill creation takes. Viewing reads the skill's
 * markdown but answers with a catalogue row's description and example prompt when the name is a
 * catalogue skill. Installing resolves a name to a library row of the catalogue.
 */
#include "local_agent/extensions/skill_page_work.hpp"

#include "local_agent/extensions/personal_skills.hpp"

namespace quarvel {

Result<Json> save_page_skill(AccountConnection& connection, std::string_view workspace_id, std::string_view name,
                             std::string_view description, std::string_view instructions) {
  return create_personal_skill(connection, workspace_id,
                               Json{{"name", name}, {"description", description}, {"instructions", instructions}});
}

Result<Json> view_page_skill(AccountConnection& connection, std::string_view workspace_id, std::string_view name) {
  auto viewed = load_skill_markdown(connection, workspace_id, Json{{"name", name}});
  if (!viewed) return fail(std::move(viewed.error()));
  // A catalogue skill shows what it is for, never its instructions.
  if (const CatalogueSkill* row = find_catalogue_skill(name)) {
    std::string markdown(row->description);
    markdown += "\n\n试试这样提问\n";
    markdown += row->example_prompt;
    return Json{{"name", row->title}, {"markdown", std::move(markdown)}};
  }
  return viewed;
}

Result<const CatalogueSkill*> installable_skill(std::string_view name) {
  const CatalogueSkill* row = find_catalogue_skill(name);
  if (row == nullptr || !row->is_library()) return fail(std::string(kNoInstallableSkill));
  return row;
}

}  // namespace quarvel
