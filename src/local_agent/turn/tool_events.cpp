#include "local_agent/turn/tool_events.hpp"

#include "local_agent/run/agent_events.hpp"
#include "local_agent/run/run_texts.hpp"

namespace quarvel {
namespace {

// The turn's status and its event count are checked in the insert itself, so the limits
// hold against other writers without a transaction.
constexpr std::string_view kInsertToolEvent =
    "INSERT INTO local_agent_tool_events(workspace_id,chat_id,turn_id,event)\n"
    "         SELECT workspace_id,chat_id,id,?4 FROM local_agent_turns WHERE workspace_id=?1 AND chat_id=?2 AND "
    "id=?3 AND status='running'\n"
    "         AND (SELECT count(*) FROM local_agent_tool_events WHERE workspace_id=?1 AND chat_id=?2 AND "
    "turn_id=?3)<256";

}  // namespace

Json tool_event_object(const ToolEvent& event, std::uint64_t at, std::uint64_t content_offset) {
  Json object{{"name", event.name},
              {"operationId", event.operation_id},
              {"status", event.status},
              {"at", at},
              {"contentOffset", content_offset}};
  if (event.result) object["result"] = *event.result;
  return object;
}

Status store_tool_event(AccountConnection& connection, const ToolEventTurn& turn, std::string_view event_text) {
  if (event_text.size() > kMaxToolEventBytes) return fail(std::string(run_text::kToolEventInvalid));
  auto db = connection.lock();
  if (!db) return fail(std::move(db.error()));
  auto inserted = (*db)->run(kInsertToolEvent, {turn.workspace_id, turn.chat_id, turn.turn_id, event_text});
  if (!inserted) return fail(std::move(inserted.error()));
  if (*inserted == 0) return fail(std::string(run_text::kToolEventNotStored));
  return {};
}

Status record_tool_event(AccountConnection& connection, const Clock& clock, const Channel& channel,
                         const ToolEventTurn& turn, std::uint64_t content_offset, const ToolEvent& event) {
  Json object = tool_event_object(event, now_unix_ms(clock), content_offset);
  if (auto stored = store_tool_event(connection, turn, write_json(object)); !stored) return stored;
  return send_agent_event(channel, AgentToolEvent{std::move(object)});
}

}  // namespace quarvel
