/*
 * Turns a tool call's arguments and outcome into its event contents and its effects on the turn,
 * each through the tool's table entry. The preview feeds the "started" event. The outcome record
 * gives the final status, the event result and the value the harness keeps. The note applies a
 * value's effects.
 */
#include "local_agent/tools/tool_summaries.hpp"

#include <utility>

#include "common/json_members.hpp"
#include "common/text.hpp"
#include "local_agent/tools/tool_table.hpp"

namespace quarvel {

std::optional<Json> tool_started_preview(std::string_view name, const Json& arguments) {
  const ToolEntry* tool = find_tool(name);
  if (tool == nullptr || tool->preview == nullptr) return std::nullopt;
  return tool->preview(arguments);
}

ToolOutcomeRecord tool_outcome_record(std::string_view name, const Json& arguments, Result<Json> outcome) {
  if (!outcome) {
    Json error = {{"error", outcome.error()}};
    // An error builds one {"error": text} value, used as both the event result and the value.
    // is_unknown_outcome picks "unknown" over "failed".
    return {is_unknown_outcome(outcome.error()) ? "unknown" : "failed", error, error};
  }
  Json& value = *outcome;
  const ToolEntry* tool = find_tool(name);
  if (tool == nullptr || tool->summary == nullptr) {
    // The value is copied because the event result and the harness value each keep the whole
    // value.
    Json event_result = value;
    return {"completed", std::move(event_result), std::move(value)};
  }
  ToolSummary summary = tool->summary(arguments, value);
  return {std::move(summary.status), std::move(summary.result), std::move(value)};
}

void note_tool_outcome(std::string_view name, const Json& arguments, const Json& value, TurnToolFlags& flags,
                       std::set<std::string, std::less<>>& visible_file_ids, ToolReviewMemory& memory) {
  const ToolEntry* tool = find_tool(name);
  if (tool == nullptr) return;
  if (tool->writes_readable_file) {
    // For a tool with writes_readable_file, the result's string "id" is added before the tool's
    // note runs, even when the tool has no note.
    if (const std::string* id = text_member(value, "id")) visible_file_ids.insert(*id);
  }
  if (tool->note == nullptr) return;
  TurnToolMemory turn{flags, visible_file_ids, memory};
  tool->note(arguments, value, turn);
}

}  // namespace quarvel
