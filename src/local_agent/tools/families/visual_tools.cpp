// visual_design: the project's (or the chat's) visual design from the Office
// generator's design engine.
#include <array>

#include "local_agent/tools/result_summaries.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

ToolSummary design_summary(const Json&, const Json& value) {
  return {"completed", pick_members(value, {"name", "revision"})};
}

constexpr std::array kTools = {
    ToolEntry{.name = "visual_design",
              .family = ToolFamily::kVisual,
              .summary = design_summary,
              .note = note_local_use,
              .local = true,
              .run = answer_not_in_this_build},
};

}  // namespace

std::span<const ToolEntry> visual_tools() { return kTools; }

}  // namespace quarvel
