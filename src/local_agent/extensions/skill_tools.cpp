/*
 * Dispatches the four skill tools by name to their checks and store calls. Each path runs its
 * gates in a fixed order and stops at the first failed Status, returning that error as the tool's
 * failure. The pick check, the extension call check and the user's review come before any read or
 * write reaches the account connection. The session recheck runs last, so a run that was cancelled
 * or signed out while the review card waited changes nothing.
 */
#include "local_agent/extensions/skill_tools.hpp"

#include <string>
#include <vector>

#include "local_agent/extensions/personal_skills.hpp"
#include "local_agent/extensions/skill_picks.hpp"

namespace quarvel {
namespace {

const std::vector<std::string>& picked_names(const SkillToolCall& call) {
  // A shared empty list stands for "no picks", which is_picked_skill treats as allowing every
  // skill.
  static const std::vector<std::string> none;
  return call.picks ? call.picks->skill_names : none;
}

Status check_pick(const SkillToolCall& call) {
  // Arguments that are not an object yield a null name, which fails whenever there are picks.
  const auto name = call.arguments.is_object() ? call.arguments.find("name") : call.arguments.end();
  if (is_picked_skill(picked_names(call), name != call.arguments.end() ? *name : Json())) return {};
  return fail(std::string(tool_text::kNotPicked));
}

Status recheck(const SkillToolCall& call) { return call.recheck_session ? call.recheck_session() : Status{}; }

Result<Json> create_skill(const SkillToolCall& call) {
  if (Status checked = check_extension_call(call.name, call.arguments, call.memory); !checked) {
    return fail(std::move(checked.error()));
  }
  // The card shows the arguments as the model sent them; the rules apply once approved.
  if (Status approved = review_extension_call(call.name, call.arguments, call.memory, call.review); !approved) {
    return fail(std::move(approved.error()));
  }
  if (Status session = recheck(call); !session) return fail(std::move(session.error()));
  return create_personal_skill(call.connection, call.workspace_id, call.arguments);
}

Result<Json> delete_skill(const SkillToolCall& call) {
  if (Status picked = check_pick(call); !picked) return fail(std::move(picked.error()));
  if (Status checked = check_extension_call(call.name, call.arguments, call.memory); !checked) {
    return fail(std::move(checked.error()));
  }
  // The stored skill is looked up before the review, so the card describes what will actually be
  // deleted and a missing skill fails without asking the user.
  auto skill = find_personal_skill(call.connection, call.workspace_id, call.arguments);
  if (!skill) return fail(std::move(skill.error()));
  // The card shows the stored skill, never its instructions.
  const Json details{{"name", skill->name}, {"description", skill->description}};
  if (Status approved = review_extension_call(call.name, details, call.memory, call.review); !approved) {
    return fail(std::move(approved.error()));
  }
  if (Status session = recheck(call); !session) return fail(std::move(session.error()));
  return delete_personal_skill(*skill, call.connection, call.workspace_id);
}

}  // namespace

bool is_skill_tool(std::string_view name) {
  return name == "list_skills" || name == "load_skill" || name == "create_skill" || name == "delete_skill";
}

Result<Json> run_skill_tool(const SkillToolCall& call) {
  // A new skill is not checked against the message's picks.
  if (call.name == "create_skill") return create_skill(call);
  if (call.name == "delete_skill") return delete_skill(call);
  if (call.name == "load_skill") {
    if (Status picked = check_pick(call); !picked) return fail(std::move(picked.error()));
    if (Status session = recheck(call); !session) return fail(std::move(session.error()));
    return load_skill_markdown(call.connection, call.workspace_id, call.arguments);
  }
  if (call.name == "list_skills") {
    if (Status session = recheck(call); !session) return fail(std::move(session.error()));
    return list_skills_result(picked_names(call), call.connection, call.workspace_id);
  }
  return fail(std::string(tool_text::kUnsupportedTool));
}

}  // namespace quarvel
