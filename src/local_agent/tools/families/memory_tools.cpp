// Long-term memory: topic files of the account and workspace. Their events keep only a
// topic's name and description, never its content.
#include <array>

#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/result_summaries.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

constexpr ToolFamily kFamily = ToolFamily::kMemory;
constexpr std::size_t kTopicBytes = 48;

ToolSummary topic_summary(const Json&, const Json& value) {
  return {"completed", pick_members(value, {"name", "description"})};
}

std::optional<Json> topic_entry(std::string_view name, const Json& result) {
  return named_history_entry(name, result, "topic", kTopicBytes);
}

constexpr std::array kTools = {
    ToolEntry{.name = "memory_read",
              .family = kFamily,
              .summary = topic_summary,
              .note = note_local_use,
              .local = true,
              .run = answer_not_in_this_build},
    ToolEntry{.name = "memory_write",
              .family = kFamily,
              .summary = topic_summary,
              .history_entry = topic_entry,
              .run = answer_not_in_this_build},
    ToolEntry{.name = "memory_delete",
              .family = kFamily,
              .summary = topic_summary,
              .history_entry = topic_entry,
              .run = answer_not_in_this_build},
};

}  // namespace

std::span<const ToolEntry> memory_tools() { return kTools; }

}  // namespace quarvel
