#pragma once
// What the tool events of one tool call show, and what its outcome changes in the turn.
// The started event gets a small preview of the request; the final event a compact summary
// picked per tool, while the harness gets the whole outcome.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/tools/tool_executor.hpp"

namespace quarvel {

// generate_image: {"size"} when the size is valid; exec_command: {"command": the clipped
// script} when the arguments pass the command checks. None otherwise and for other tools.
std::optional<Json> tool_started_preview(std::string_view name, const Json& arguments);

struct ToolOutcomeRecord {
  std::string status;  // "completed", "failed" or "unknown"
  Json event_result;   // the final tool event's result
  Json harness_result; // what the harness receives in its tool_result
};

// An error E gives "unknown" when it starts with "UNKNOWN:", else "failed", and {"error": E}
// for both. A value is "completed" (exec_command: only for exit code 0), reaches the
// harness unchanged, and is summarised for the event.
ToolOutcomeRecord tool_outcome_record(std::string_view name, const Json& arguments, const Result<Json>& outcome);

// Flags of the turn's model context that tool outcomes set; they are never cleared.
struct TurnToolFlags {
  bool local_tools_used = false;
  bool goal_tools_used = false;
};

// The turn memory a successful outcome changes: the flags, the file ids the model may name
// (a write_markdown note's id) and, for list_mcp_tools, the pages and tools it listed.
void note_tool_outcome(std::string_view name, const Json& arguments, const Json& value, TurnToolFlags& flags,
                       std::set<std::string, std::less<>>& visible_file_ids, ToolReviewMemory& memory);

}  // namespace quarvel
