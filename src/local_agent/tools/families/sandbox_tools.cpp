// run_javascript: synchronous JavaScript in a fresh sandbox child (javascript/sandbox_script).
#include <array>

#include "common/json_members.hpp"
#include "common/text.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

// Maximum characters of the result value's JSON text kept in the tool's summary.
constexpr std::size_t kValuePreviewChars = 600;

// code is the only argument. The description limits the script to synchronous work with no files,
// network, packages or shell.
Json run_javascript_definition(const ToolOffer&) {
  return build_tool_definition(
      "run_javascript",
      "在临时隔离环境执行同步 JavaScript，末尾表达式是 JSON 结果。用于计算、检查数据与文本转换。无文件、网络、包和 shell。",
      Json{{"code", {{"type", "string"}}}}, {"code"});
}

// Writes the result's value member as JSON (null when absent) and keeps its first 600 characters.
// For example, a 1000-character array is cut to its first 600.
ToolSummary value_preview(const Json&, const Json& value) {
  return {"completed",
          Json{{"preview", std::string(prefix_chars(write_json(member_or_null(value, "value")), kValuePreviewChars))}}};
}

// Needs neither sign-in nor store. After the session check, the arguments, run and sandbox go
// straight to run_sandbox_script.
Result<Json> run_javascript(const ToolExecution& call) {
  if (Status session = recheck_session(call); !session) return fail(std::move(session.error()));
  return run_sandbox_script(call.arguments, call.run, call.sandbox);
}

constexpr std::array kTools = {
    ToolEntry{.name = "run_javascript",
              .family = ToolFamily::kSandbox,
              .built = true,
              .definition = run_javascript_definition,
              .summary = value_preview,
              .note = note_local_use,
              .local = true,
              .run = run_javascript},
};

}  // namespace

// Returns a span over the static one-entry array.
std::span<const ToolEntry> sandbox_tools() { return kTools; }

}  // namespace quarvel
