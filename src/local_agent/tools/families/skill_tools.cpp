// Personal skills: listed, loaded, saved and deleted (the last two after the user's review).
// A message that picked skills may load or delete only those (the executor's pick check).
// Saving and deleting go: a tool declined earlier in the turn, the arguments' size, the
// stored skill (delete_skill), the review card, then the run's cancel and the session, and
// only then the statement.
#include <array>

#include "common/json_members.hpp"
#include "local_agent/extensions/personal_skills.hpp"
#include "local_agent/extensions/skill_picks.hpp"
#include "local_agent/skill_library/skill_catalogue.hpp"
#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/result_summaries.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_executor.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

// Every entry in kTools below is tagged with this family.
constexpr ToolFamily kFamily = ToolFamily::kSkills;
// skill_entry cuts the result's "name" to this many bytes when it stores it under "skillName" in a
// history entry.
constexpr std::size_t kSkillNameBytes = 64;

// Each string parameter gets its own copy of the plain string schema.
Json strings(std::initializer_list<const char*> names) {
  // The required names are not set here; each definition passes its own required list to
  // build_tool_definition.
  Json properties = Json::object();
  for (const char* name : names) properties[name] = Json{{"type", "string"}};
  return properties;
}

Json list_definition(const ToolOffer&) {
  // list_skills takes no arguments, so both the properties and the required list are empty.
  return build_tool_definition("list_skills", "查看当前空间在本机保存的个人技能及适用场景。", Json::object(), {});
}

Json load_definition(const ToolOffer&) {
  return build_tool_definition("load_skill", "按名称加载个人技能的 SKILL.md，以当前用户意图和可用工具为准。",
                               strings({"name"}), {"name"});
}

Json create_definition(const ToolOffer&) {
  return build_tool_definition(
      "create_skill",
      "应用户要求把可复用的工作流程保存为本机个人技能。name 为小写英文数字和连字符，description 描述适用场景，instructions 为 Markdown 步骤。",
      strings({"name", "description", "instructions"}), {"name", "description", "instructions"});
}

Json delete_definition(const ToolOffer&) {
  return build_tool_definition(
      "delete_skill",
      "应用户明确要求，删除当前工作空间中用户自建的一个个人技能。name 使用创建回执或技能目录中的确切标识。",
      strings({"name"}), {"name"});
}

// Gives the skill names the message picked, or an empty list when call.picks is null. The empty
// vector is static, so the returned reference stays valid after the call.
const std::vector<std::string>& picked_names(const ToolExecution& call) {
  static const std::vector<std::string> none;
  return call.picks ? call.picks->skill_names : none;
}

// The turn's account store; a call without one cannot reach the skills.
Result<AccountConnection*> skill_connection(const ToolExecution& call) {
  // Both the store and its connection must be present; either one missing fails with the
  // unsupported-tool text.
  if (call.store == nullptr || call.store->connection == nullptr) return fail(std::string(tool_text::kUnsupportedTool));
  return call.store->connection.get();
}

Result<Json> list_skills(const ToolExecution& call) {
  // The session is checked before the store is touched. Listing needs no review and no
  // earlier-decline check, because it changes nothing.
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  auto connection = skill_connection(call);
  if (!connection) return fail(std::move(connection.error()));
  // The picked names are passed along with the connection and workspace, so the listing can take
  // the message's picks into account.
  return list_skills_result(picked_names(call), **connection, call.workspace_id);
}

Result<Json> load_skill(const ToolExecution& call) {
  // Loading only reads, so there is no review card. The pick check for this tool comes from .pick
  // = ToolPick::kSkill in the table below, not from this function.
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  auto connection = skill_connection(call);
  if (!connection) return fail(std::move(connection.error()));
  return load_skill_markdown(**connection, call.workspace_id, call.arguments);
}

Result<Json> create_skill(const ToolExecution& call) {
  // Follows the order set out in the file's header: the earlier-decline and size check, then the
  // connection, then the review, then the session, then the write. Any failure stops the call
  // before anything is stored.
  if (Status checked = check_extension_call(call.name, call.arguments, call.memory); !checked) {
    return fail(std::move(checked.error()));
  }
  auto connection = skill_connection(call);
  if (!connection) return fail(std::move(connection.error()));
  // The card shows the arguments as the model sent them; the rules apply once approved.
  if (Status approved = review_extension_call(call.name, call.arguments, call.memory, call.review); !approved) {
    return fail(std::move(approved.error()));
  }
  // The session is checked again only after the card is answered, right before the statement. A
  // session that ended while the card was open fails here and nothing is saved.
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  return create_personal_skill(**connection, call.workspace_id, call.arguments);
}

Result<Json> delete_skill(const ToolExecution& call) {
  if (Status checked = check_extension_call(call.name, call.arguments, call.memory); !checked) {
    return fail(std::move(checked.error()));
  }
  auto connection = skill_connection(call);
  if (!connection) return fail(std::move(connection.error()));
  // The skill is looked up before the review. A name that matches no stored skill fails here, so
  // no card is ever shown for it, and the card can show the stored values rather than the model's
  // text.
  auto skill = find_personal_skill(**connection, call.workspace_id, call.arguments);
  if (!skill) return fail(std::move(skill.error()));
  // The card shows the stored skill, never its instructions.
  const Json details{{"name", skill->name}, {"description", skill->description}};
  if (Status approved = review_extension_call(call.name, details, call.memory, call.review); !approved) {
    return fail(std::move(approved.error()));
  }
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  // Deletes the skill found above, not a name taken again from the arguments.
  return delete_personal_skill(*skill, **connection, call.workspace_id);
}

ToolSummary listed_skills(const Json&, const Json& value) {
  // count is null when "skills" is not an array. entries holds at most the first 6 names. Example:
  // a result with 10 skills gives count 10 and six entries.
  return {"completed", Json{{"count", array_length(member_or_null(value, "skills"))},
                            {"entries", text_array(entry_names(value, "skills"))}}};
}

// A catalogue skill shows its title.
ToolSummary loaded_skill(const Json&, const Json& value) {
  const std::string* name = text_member(value, "name");
  // A result with no text "name" still counts as completed, but with an empty name.
  if (name == nullptr) return {"completed", Json{{"name", ""}}};
  const CatalogueSkill* row = find_catalogue_skill(*name);
  // When the name matches no catalogue skill, the summary keeps the stored name as it is.
  return {"completed", Json{{"name", row != nullptr ? std::string(row->title) : *name}}};
}

// Gives {"name": the result's name}, or null when it is missing. Both create_skill and
// delete_skill use this summary.
ToolSummary named_skill(const Json&, const Json& value) { return {"completed", pick_members(value, {"name"})}; }

std::optional<Json> skill_entry(std::string_view name, const Json& result) {
  // Gives none when the result has no text "name", so no history entry is written for that call.
  return named_history_entry(name, result, "skillName", kSkillNameBytes);
}

Result<ReviewCard> save_card(const Json& details) {
  // The body shows the name and the description, then a blank line, then the full instructions the
  // model sent.
  return ReviewCard{"保存个人技能",
                    card_field(details, "name") + "\n" + card_field(details, "description") + "\n\n" +
                        card_field(details, "instructions"),
                    false, nullptr, nullptr};
}

Result<ReviewCard> delete_card(const Json& details) {
  // This card is built from the name and description that delete_skill looked up, so it can only
  // show what is stored.
  return ReviewCard{"删除个人技能",
                    "从当前工作空间删除「" + card_field(details, "name") + "」？\n" + card_field(details, "description") +
                        "\n\n删除后无法撤销。",
                    true, nullptr, nullptr};
}

// Only load_skill and delete_skill carry the skill pick. Only create_skill and delete_skill have a
// review card, a history entry and state_changing set; list_skills and load_skill have none of
// these.
constexpr std::array kTools = {
    ToolEntry{.name = "list_skills",
              .family = kFamily,
              .built = true,
              .definition = list_definition,
              .summary = listed_skills,
              .note = note_local_use,
              .local = true,
              .run = list_skills},
    ToolEntry{.name = "load_skill",
              .family = kFamily,
              .built = true,
              .pick = ToolPick::kSkill,
              .definition = load_definition,
              .summary = loaded_skill,
              .note = note_local_use,
              .local = true,
              .run = load_skill},
    ToolEntry{.name = "create_skill",
              .family = kFamily,
              .built = true,
              .definition = create_definition,
              .review_card = save_card,
              .summary = named_skill,
              .note = note_local_use,
              .history_entry = skill_entry,
              .local = true,
              .state_changing = true,
              .run = create_skill},
    ToolEntry{.name = "delete_skill",
              .family = kFamily,
              .built = true,
              .pick = ToolPick::kSkill,
              .definition = delete_definition,
              .review_card = delete_card,
              .summary = named_skill,
              .note = note_local_use,
              .history_entry = skill_entry,
              .local = true,
              .state_changing = true,
              .run = delete_skill},
};

}  // namespace

// The span views a static constexpr array, so it stays valid for the whole program.
std::span<const ToolEntry> skill_tools() { return kTools; }

}  // namespace quarvel
