#pragma once
// Tool events: one step of one tool operation of a turn ("started", then one final
// "completed", "failed" or "unknown"), stored with the running turn (insert_tool_event,
// local_agent_store/turns.hpp) and then sent to the page as a "tool" event.
//
// The stored text is the object {at, contentOffset, name, operationId[, result], status}
// as compact JSON, keys in byte order, at most 262,144 bytes; a turn keeps at most 256
// events, and only while it is running. Blocking: it takes the account connection's lock
// for the one statement. Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/channel.hpp"
#include "store/account_store.hpp"

namespace quarvel {

struct ToolEvent {
  std::string name;          // the tool as the model named it
  std::string operation_id;  // the same in every event of one operation
  std::string status;        // "started", "completed", "failed" or "unknown"
  std::optional<Json> result;  // left out when none
};

// The turn the events belong to; turn_id is the send's request id.
struct ToolEventTurn {
  std::string_view workspace_id;
  std::string_view chat_id;
  std::string_view turn_id;
};

// The event object: `at` from the clock's wall time in milliseconds, `contentOffset` the
// UTF-16 length of the answer streamed so far.
Json tool_event_object(const ToolEvent& event, std::uint64_t at, std::uint64_t content_offset);

// Builds, stores and sends the event. insert_tool_event's refusals when it cannot be stored;
// run_text::kChannelClosed when the page is gone (the row stays stored).
Status record_tool_event(AccountConnection& connection, const Clock& clock, const Channel& channel,
                         const ToolEventTurn& turn, std::uint64_t content_offset, const ToolEvent& event);

}  // namespace quarvel
