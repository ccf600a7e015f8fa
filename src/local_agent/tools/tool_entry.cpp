/*
 * Holds shared pieces that tool entries point at: the not-built run, the optional session
 * re-check, the common turn notes, and a summary that passes the value through unchanged.
 */
#include "local_agent/tools/tool_entry.hpp"

#include "local_agent/tools/tool_texts.hpp"

namespace quarvel {

Result<Json> answer_not_in_this_build(const ToolExecution&) { return fail(std::string(tool_text::kNotInThisBuild)); }

Status recheck_session(const ToolExecution& call) {
  // An empty function means there is nothing to re-check, and that counts as success.
  if (!call.recheck_session) return {};
  return call.recheck_session();
}

void note_local_use(const Json&, const Json&, TurnToolMemory& turn) { turn.flags.local_tools_used = true; }

void note_extension_use(const Json&, const Json&, TurnToolMemory& turn) {
  turn.flags.local_tools_used = true;
  turn.memory.extensions_used = true;
}

ToolSummary whole_value(const Json&, const Json& value) { return {"completed", value}; }

void note_goal_use(const Json&, const Json&, TurnToolMemory& turn) { turn.flags.goal_tools_used = true; }

}  // namespace quarvel
