#pragma once
// The extensions the user picked for one message (local_agent_send's "extensions"): one MCP
// server and personal skills. Whether they still exist is the turn's check, not the reader's.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

struct Selection {
  std::optional<std::string> server_id;
  std::vector<std::string> skill_names;  // in the order given, repeats dropped

  bool operator==(const Selection&) const = default;
};

// Absent (nullptr) or null: no selection. An object with "serverId" (a string or null) and
// "skillNames", also accepted as "skillName" (a string, a list of strings or null), missing
// members taking their defaults; or the array [serverId, skillNames] with at most two
// elements. Anything else is refused with the reader's (English) text, which the command
// puts behind its argument error.
Result<std::optional<Selection>> read_selection(const Json* value);

}  // namespace quarvel
