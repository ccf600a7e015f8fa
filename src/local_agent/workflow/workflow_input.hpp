#pragma once
// The first line from the parent and the source text built from it.
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxWorkflowScriptBytes = 16'384;

struct WorkflowInput {
  std::string script;
  Json args;  // null when the line has none
};

// The line's object with a "script" text that is not blank and at most 16 KiB.
Result<WorkflowInput> parse_workflow_input(const Json& line);

// Prelude, args (read as JSON data) and the body wrapped in an async function whose
// settlement sets outcome.
std::string assemble_workflow_source(const WorkflowInput& input);

}  // namespace quarvel
