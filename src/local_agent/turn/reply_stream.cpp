// One model call's stream, event by event: folded into the reply, web activity recorded
// as tool events, new text shown to the page at once and stored in batches, and the event
// passed on to the harness unchanged.
#include <utility>

#include "auth/require_session.hpp"
#include "local_agent/run/agent_events.hpp"
#include "local_agent/run/run_waits.hpp"
#include "local_agent/sidecar/sidecar_messages.hpp"
#include "local_agent/turn/tool_events.hpp"
#include "local_agent/turn/turn_driver.hpp"
#include "local_agent/turn/web_activity.hpp"

namespace quarvel {
namespace {

// "/choices/0/delta/content" when it is a string.
const std::string* delta_text(const Json& event) {
  static const Json::json_pointer kDeltaContent("/choices/0/delta/content");
  try {
    if (!event.contains(kDeltaContent)) return nullptr;
    const Json& content = event.at(kDeltaContent);
    return content.is_string() ? &content.get_ref<const std::string&>() : nullptr;
  } catch (const Json::exception&) {
    return nullptr;
  }
}

ToolEventTurn event_turn(const TurnRequest& request) {
  return ToolEventTurn{request.workspace_id, request.chat_id, request.request_id};
}

Status handle_event(TurnInputs& turn, TurnState& state, Json event) {
  const TurnRequest& request = turn.request;
  if (auto session = require_session(*turn.auth, request.access_id); !session) return fail(std::move(session.error()));
  if (auto folded = parse_model_reply(state.reply, event); !folded) return folded;

  if (auto activity = read_web_activity(event)) {
    state.web_events += 1;
    if (state.web_events > kMaxWebSteps) return fail(std::string(web_text::kTooManyWebSteps));
    state.memory.extensions_used = true;
    // Stored first, so the event's offset matches the stored text.
    if (auto flushed = turn.reply_text.flush(); !flushed) return flushed;
    if (auto recorded = record_tool_event(*turn.store->connection, turn.auth->clock, turn.channel, event_turn(request),
                                          turn.reply_text.utf16_length(), *activity);
        !recorded) {
      return recorded;
    }
  }

  if (const std::string* text = delta_text(event); text != nullptr && !text->empty()) {
    if (auto added = turn.reply_text.add_piece(*text); !added) return added;
    if (auto sent = send_agent_event(turn.channel, AgentDelta{*text}); !sent) return sent;
  }
  return race_harness_send(turn.signal, turn.harness, sse_message(std::move(event)));
}

}  // namespace

Status stream_model_reply(TurnInputs& turn, TurnState& state, ModelStream& stream) {
  if (auto go_on = check_run_cancelled(turn.signal); !go_on) return go_on;
  for (;;) {
    const RunWake wake(turn.signal);
    auto event = read_model_stream(stream, wake.token(), race_deadline(turn.signal));
    // Whatever the read gave, cancel and then the deadline (on the run's own clock) decide
    // first, as in every race of the run.
    if (auto go_on = check_run_cancelled(turn.signal); !go_on) return go_on;
    if (!event) return fail(std::move(event.error()));
    if (!*event) return {};
    if (auto handled = handle_event(turn, state, std::move(**event)); !handled) return handled;
  }
}

}  // namespace quarvel
