#pragma once
// The tools that the executor hands on once its checks and reviews have passed: goals,
// memory, attachments, skills, MCP servers, produced files, images and the JavaScript
// sandbox. Names are matched byte for byte; anything else is not a tool of this program.
//
// Routed so far: run_javascript. The others of the list answer
// tool_text::kNotInThisBuild until their owners land (read_attachment after its
// visible-file check); the catalogue does not offer them.
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent/javascript/sandbox_script.hpp"
#include "local_agent/tools/tool_texts.hpp"

namespace quarvel {

struct ToolOperation {
  std::string_view name;
  const Json& arguments;
  std::string_view operation_id;  // the tool events' id; goal writes derive their key from it
  const RunSignal& run;
  const std::set<std::string, std::less<>>& visible_file_ids;  // the file ids the model may name this turn
  SandboxProgram sandbox;                         // empty: this program's own sandbox mode
};

// True for the names that run_tool_operation accepts.
bool is_tool_operation(std::string_view name);

// Runs one accepted call: "本机智能体不支持该工具" for a name outside the list. Blocks the
// calling thread; the raced exchanges end early on the run's cancel or deadline.
Result<Json> run_tool_operation(const ToolOperation& operation);

}  // namespace quarvel
