#pragma once
// The extensions a message may use: the workspace's listing ({"servers", "skills"},
// catalogued_extensions: the built-in skills included) narrowed to what the user picked for the message, checked
// before the turn begins and kept for it; and what the turn tells the model about the picks.
// Blocking: takes the account connection's lock.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/extensions/selection.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kPickedServerGone = "选中的 MCP 服务已不可用，请在「＋」中重新选择。";
inline constexpr std::string_view kPickedSkillGone = "选中的个人技能已不可用，请在「＋」中重新选择。";

// The workspace's listing, then: a picked server keeps only its own entry (none left:
// kPickedServerGone); picked skill names keep only their entries, and each must be there
// (kPickedSkillGone). Without picks of a kind, the whole list of that kind stays.
Result<Json> check_picked_extensions(const std::optional<Selection>& picks, AccountConnection& connection,
                                     std::string_view workspace_id);

// One line for the picked skill names (as a compact JSON array), then one for the picked
// MCP server (as a JSON string); empty without picks.
std::string picked_extensions_note(const Selection& selection);

}  // namespace quarvel
