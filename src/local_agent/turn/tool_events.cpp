/*
 * Builds a tool event's JSON object, stores it with the running turn and then sends the same
 * object to the page. A store failure returns before anything is sent.
 */
#include "local_agent/turn/tool_events.hpp"

#include "local_agent/run/agent_events.hpp"
#include "local_agent_store/turns.hpp"

namespace quarvel {

Json tool_event_object(const ToolEvent& event, std::uint64_t at, std::uint64_t content_offset) {
  Json object{{"name", event.name},
              {"operationId", event.operation_id},
              {"status", event.status},
              {"at", at},
              {"contentOffset", content_offset}};
  // The result key is added only when a result is present, so an event without one has no result
  // member at all.
  if (event.result) object["result"] = *event.result;
  return object;
}

Status record_tool_event(AccountConnection& connection, const Clock& clock, const Channel& channel,
                         const ToolEventTurn& turn, std::uint64_t content_offset, const ToolEvent& event) {
  Json object = tool_event_object(event, now_unix_ms(clock), content_offset);
  if (auto stored = insert_tool_event(connection, turn.workspace_id, turn.chat_id, turn.turn_id, write_json(object));
      !stored) {
    return stored;
  }
  return send_agent_event(channel, AgentToolEvent{std::move(object)});
}

}  // namespace quarvel
