#pragma once
// What the tool events of one tool call show, and what its outcome changes in the turn.
// The started event gets a small preview of the request; the final event a compact summary
// picked per tool, while the harness gets the whole outcome. Each tool's part comes from its
// table entry; a name outside the table has no preview, its value as the summary, no effect.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/tools/tool_entry.hpp"

namespace quarvel {

// The entry's preview: generate_image's {"size"} when the size is valid, exec_command's
// {"command": the clipped script} when the arguments pass the command checks; none otherwise.
std::optional<Json> tool_started_preview(std::string_view name, const Json& arguments);

struct ToolOutcomeRecord {
  std::string status;  // "completed", "failed" or "unknown"
  Json event_result;   // the final tool event's result
  Json harness_result; // what the harness receives in its tool_result
};

// An error E gives "unknown" when it starts with "UNKNOWN:", else "failed", and {"error": E}
// for both. A value reaches the harness unchanged (moved there: it may hold a whole file); its
// status and event result are the entry's summary ("completed" with the value itself without
// one; exec_command is "completed" only for exit code 0).
ToolOutcomeRecord tool_outcome_record(std::string_view name, const Json& arguments, Result<Json> outcome);

// The turn memory a successful outcome changes: the flags, the file ids the model may name
// (a write_markdown note's id) and, for list_mcp_tools, the pages and tools it listed.
void note_tool_outcome(std::string_view name, const Json& arguments, const Json& value, TurnToolFlags& flags,
                       std::set<std::string, std::less<>>& visible_file_ids, ToolReviewMemory& memory);

}  // namespace quarvel
