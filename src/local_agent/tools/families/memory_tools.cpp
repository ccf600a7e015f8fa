// Long-term memory: topic files of the account and workspace. Their events keep only a
// topic's name and description, never its content.
#include <array>

#include "local_agent/memory/memory_tools.hpp"
#include "local_agent/memory/memory_topics.hpp"
#include "local_agent/memory/memory_writes.hpp"
#include "local_agent/tools/history_entries.hpp"
#include "local_agent/tools/result_summaries.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

constexpr ToolFamily kFamily = ToolFamily::kMemory;
// The byte limit that named_history_entry applies to the topic name kept in a history entry.
constexpr std::size_t kTopicBytes = 48;

// The lowercase-letters, digits and hyphens rule is only described to the model, not enforced by
// this schema.
Json name_schema() {
  return Json{{"type", "string"}, {"description", "主题名：小写英文、数字和连字符，如 python-goal"}};
}

Json memory_read_definition(const ToolOffer&) {
  return build_tool_definition("memory_read", "读取本机长期记忆中一个主题的正文。name 取自记忆索引。",
                               Json{{"name", name_schema()}}, {"name"});
}

Json memory_write_definition(const ToolOffer&) {
  // Built from kMemoryKinds on each call, so the enum follows that table. The description text
  // listing five kinds must be kept in step with it by hand.
  Json kinds = Json::array();
  for (const MemoryKind& kind : kMemoryKinds) kinds.push_back(std::string(kind.kind));
  const Json type = {{"type", "string"},
                     {"enum", std::move(kinds)},
                     {"description", "user 用户画像；preference 偏好与约定；learning 学习进展；project 项目与资料；reference 参考信息"}};
  const Json description = {{"type", "string"}, {"description", "一句话摘要，写进索引，用来判断以后是否相关"}};
  // All four fields are required because a write replaces the whole topic, which is why the
  // description tells the model to read and merge first.
  return build_tool_definition(
      "memory_write", "新建或整体覆盖本机长期记忆中的一个主题。更新已有主题时先 memory_read，再写回合并后的完整正文。",
      Json{{"name", name_schema()}, {"type", type}, {"description", description}, {"content", {{"type", "string"}}}},
      {"name", "type", "description", "content"});
}

Json memory_delete_definition(const ToolOffer&) {
  return build_tool_definition("memory_delete", "删除本机长期记忆中一个已作废的主题。", Json{{"name", name_schema()}},
                               {"name"});
}

// Keeps only name and description from the result, so a topic's content never enters the tool's
// events.
ToolSummary topic_summary(const Json&, const Json& value) {
  return {"completed", pick_members(value, {"name", "description"})};
}

// Gives a history entry under the "topic" label, with the name cut to kTopicBytes.
std::optional<Json> topic_entry(std::string_view name, const Json& result) {
  return named_history_entry(name, result, "topic", kTopicBytes);
}

// Offered only when the offer marks a user turn, so none of the three memory tools appear in other
// turns.
bool offered_to_user_turns(const ToolOffer& offer) { return offer.user_turn; }

template <MemoryAction action>
Result<Json> run_memory(const ToolExecution& call) {
  // A call lent without the turn's sign-in (a unit test of the table) finds no folder.
  if (call.auth == nullptr) return fail(std::string(memory_text::kTopicMissing));
  // Hands the whole action to memory_tool_task with the sign-in, ids and run. The template
  // argument selects read, write or remove.
  return memory_tool_task(*call.auth, call.access_id, call.workspace_id, call.run, action, call.arguments);
}

// Only memory_read is local and noted with note_local_use. write and delete record a topic history
// entry instead, and none of the three is marked state_changing.
constexpr std::array kTools = {
    ToolEntry{.name = "memory_read",
              .family = kFamily,
              .built = true,
              .offered = offered_to_user_turns,
              .definition = memory_read_definition,
              .summary = topic_summary,
              .note = note_local_use,
              .local = true,
              .run = run_memory<MemoryAction::read>},
    ToolEntry{.name = "memory_write",
              .family = kFamily,
              .built = true,
              .offered = offered_to_user_turns,
              .definition = memory_write_definition,
              .summary = topic_summary,
              .history_entry = topic_entry,
              .run = run_memory<MemoryAction::write>},
    ToolEntry{.name = "memory_delete",
              .family = kFamily,
              .built = true,
              .offered = offered_to_user_turns,
              .definition = memory_delete_definition,
              .summary = topic_summary,
              .history_entry = topic_entry,
              .run = run_memory<MemoryAction::remove>},
};

}  // namespace

// Returns a span over the static array, valid for the program's lifetime.
std::span<const ToolEntry> memory_tools() { return kTools; }

}  // namespace quarvel
