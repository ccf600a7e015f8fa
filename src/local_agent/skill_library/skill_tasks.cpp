/*
 * Runs the workspace's skill store calls between the workspace gate and a session recheck. Save,
 * view and install each open the workspace store, make one store call on its connection, then
 * confirm the session before answering. installable_skill only consults the catalogue.
 */
#include "local_agent/skill_library/skill_tasks.hpp"

#include "auth/require_session.hpp"
#include "auth/require_workspace_access.hpp"
#include "local_agent/extensions/personal_skills.hpp"

namespace quarvel {

Result<Json> save_skill_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                             std::string_view name, std::string_view description, std::string_view instructions) {
  auto store = require_workspace_access(auth, access_id, workspace_id);
  if (!store) return fail(std::move(store.error()));
  auto saved = create_personal_skill(*(*store)->connection, workspace_id,
                                     Json{{"name", name}, {"description", description}, {"instructions", instructions}});
  if (!saved) return fail(std::move(saved.error()));
  if (auto again = require_session(auth, access_id); !again) return fail(std::move(again.error()));
  return saved;
}

Result<Json> view_skill_task(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                             std::string_view name) {
  auto store = require_workspace_access(auth, access_id, workspace_id);
  if (!store) return fail(std::move(store.error()));
  // The stored skill is loaded first even for a catalogue name, so a name the store cannot load
  // fails here before any catalogue text replaces the answer.
  auto viewed = load_skill_markdown(*(*store)->connection, workspace_id, Json{{"name", name}});
  if (!viewed) return fail(std::move(viewed.error()));
  // A catalogue skill shows what it is for, never its instructions.
  if (const CatalogueSkill* row = find_catalogue_skill(name)) {
    // With description "D" and example prompt "P", the markdown is "D", a blank line, a fixed
    // heading line, then "P".
    std::string markdown(row->description);
    markdown += "\n\n试试这样提问\n";
    markdown += row->example_prompt;
    viewed = Json{{"name", row->title}, {"markdown", std::move(markdown)}};
  }
  if (auto again = require_session(auth, access_id); !again) return fail(std::move(again.error()));
  return viewed;
}

Status install_library_skill(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                             const CatalogueSkill& row, std::string_view text) {
  auto store = require_workspace_access(auth, access_id, workspace_id);
  if (!store) return fail(std::move(store.error()));
  // A failed insert returns its own status, before the session check.
  if (Status stored = insert_library_skill(*(*store)->connection, workspace_id, row, text); !stored) return stored;
  if (auto again = require_session(auth, access_id); !again) return fail(std::move(again.error()));
  return {};
}

Result<const CatalogueSkill*> installable_skill(std::string_view name) {
  const CatalogueSkill* row = find_catalogue_skill(name);
  // A name missing from the catalogue and a row that is not a library skill give the same text.
  if (row == nullptr || !row->is_library()) return fail(std::string(kNoInstallableSkill));
  return row;
}

}  // namespace quarvel
