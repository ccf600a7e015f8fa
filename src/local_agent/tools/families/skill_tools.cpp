// Personal skills: listed, loaded, saved and deleted (the last two after the user's review).
// A message that picked skills may load or delete only those.
#include <array>

#include "common/json_members.hpp"
#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/result_summaries.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

constexpr ToolFamily kFamily = ToolFamily::kSkills;
constexpr std::size_t kSkillNameBytes = 64;

ToolSummary listed_skills(const Json&, const Json& value) {
  return {"completed", Json{{"count", array_length(member_or_null(value, "skills"))},
                            {"entries", text_array(entry_names(value, "skills"))}}};
}

// The catalogue's own title for a catalogue skill arrives with the skill catalogue.
ToolSummary loaded_skill(const Json&, const Json& value) {
  const std::string* name = text_member(value, "name");
  return {"completed", Json{{"name", name != nullptr ? *name : std::string()}}};
}

ToolSummary named_skill(const Json&, const Json& value) { return {"completed", pick_members(value, {"name"})}; }

std::optional<Json> skill_entry(std::string_view name, const Json& result) {
  return named_history_entry(name, result, "skillName", kSkillNameBytes);
}

Result<ReviewCard> save_card(const Json& details) {
  return ReviewCard{"保存个人技能",
                    card_field(details, "name") + "\n" + card_field(details, "description") + "\n\n" +
                        card_field(details, "instructions"),
                    false, nullptr, nullptr};
}

Result<ReviewCard> delete_card(const Json& details) {
  return ReviewCard{"删除个人技能",
                    "从当前工作空间删除「" + card_field(details, "name") + "」？\n" + card_field(details, "description") +
                        "\n\n删除后无法撤销。",
                    true, nullptr, nullptr};
}

constexpr std::array kTools = {
    ToolEntry{.name = "list_skills",
              .family = kFamily,
              .summary = listed_skills,
              .note = note_local_use,
              .local = true,
              .run = answer_not_in_this_build},
    ToolEntry{.name = "load_skill",
              .family = kFamily,
              .pick = ToolPick::kSkill,
              .summary = loaded_skill,
              .note = note_local_use,
              .local = true,
              .run = answer_not_in_this_build},
    ToolEntry{.name = "create_skill",
              .family = kFamily,
              .review_card = save_card,
              .summary = named_skill,
              .note = note_local_use,
              .history_entry = skill_entry,
              .local = true,
              .state_changing = true,
              .run = answer_not_in_this_build},
    ToolEntry{.name = "delete_skill",
              .family = kFamily,
              .pick = ToolPick::kSkill,
              .review_card = delete_card,
              .summary = named_skill,
              .note = note_local_use,
              .history_entry = skill_entry,
              .local = true,
              .state_changing = true,
              .run = answer_not_in_this_build},
};

}  // namespace

std::span<const ToolEntry> skill_tools() { return kTools; }

}  // namespace quarvel
