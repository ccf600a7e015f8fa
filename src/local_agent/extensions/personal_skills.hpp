#pragma once
// A workspace's personal skills: named Markdown instructions, rows of local_personal_skills
// (local_agent_store/extensions.hpp holds their statements). The user's own skills (at most
// 48 per workspace) and installed library skills, stored under their catalogue id, share
// the table. Rows are created, read and deleted, never updated. Also the workspace's whole
// extension listing as the page and the agent see it: its skills, the built-in ones and its
// MCP servers.
//
// Every function locks the connection for its own statement (the listing for its two) and
// never across anything else; database failures are SQLite's own texts.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/skill_library/skill_catalogue.hpp"
#include "local_agent_store/extensions.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// In UTF-8 bytes, after trimming.
inline constexpr std::size_t kMaxSkillNameBytes = 64;
inline constexpr std::size_t kMaxSkillDescriptionBytes = 400;
inline constexpr std::size_t kMaxSkillInstructionsBytes = 16'384;

inline constexpr std::string_view kSkillNameInvalid = "技能名称应使用小写英文、数字及单个连字符";
inline constexpr std::string_view kSkillDescriptionNotOneLine = "技能简介应为一行";
inline constexpr std::string_view kSkillTakenOrFull = "同名技能已存在，或已达 48 项上限";
inline constexpr std::string_view kSkillNotFound = "当前空间找不到这个技能";
inline constexpr std::string_view kSkillNotOwn = "对话中只能删除自己创建的技能。";
inline constexpr std::string_view kSkillChanged = "技能已变更或已移除，请重新查看技能列表。";

using PersonalSkill = PersonalSkillRow;

// Stores a user's skill from {"name", "description", "instructions"} (each trimmed):
// a name of "a"-"z", "0"-"9" and single inner "-", 1 to 64 bytes; a description of one line,
// 1 to 400 bytes; instructions of 1 to 16,384 bytes. kSkillTakenOrFull when the name is
// taken in the workspace or it has 48 skills of its own (library skills do not count); the
// count and the insert are one statement. Answers {"description", "name"} as stored.
Result<Json> create_personal_skill(AccountConnection& connection, std::string_view workspace_id, const Json& arguments);

// The row of that exact name, else kSkillNotFound.
Result<PersonalSkill> get_personal_skill(AccountConnection& connection, std::string_view workspace_id,
                                         std::string_view name);

// delete_skill's lookup: the "name" argument (trimmed, 1 to 64 bytes); a catalogue id (any
// name with ":") gives kSkillNotOwn.
Result<PersonalSkill> find_personal_skill(AccountConnection& connection, std::string_view workspace_id,
                                          const Json& arguments);

// Deletes the row only while its name, description and instructions are still the ones
// read (else kSkillChanged, nothing deleted). Answers {"name"}.
Result<Json> delete_personal_skill(const PersonalSkill& skill, AccountConnection& connection,
                                   std::string_view workspace_id);

// {"markdown", "name"} for the "name" argument: a built-in skill's composed guides (no row
// needed); an installed library skill's guides around its stored file; a user's skill as a
// SKILL.md text ("---", "name: ", "description: ", "---", an empty line, the instructions).
Result<Json> load_skill_markdown(AccountConnection& connection, std::string_view workspace_id, const Json& arguments);

// Stores a downloaded library file under the row's id and description, outside the 48-skill
// limit. An installed skill stays as it is: installing again changes nothing and succeeds.
Status insert_library_skill(AccountConnection& connection, std::string_view workspace_id, const CatalogueSkill& row,
                            std::string_view text);

// {"servers": [{"id","name"}] by name, "skills": the rows by name (an installed library
// skill as its catalogue summary, a user's skill as {"description","name"}), then the
// summaries of the five built-in skills in catalogue order}.
Result<Json> catalogued_extensions(AccountConnection& connection, std::string_view workspace_id);

}  // namespace quarvel
