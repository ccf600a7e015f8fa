#pragma once
// What the page is told while a turn runs, on the channel of local_agent_send: one compact
// JSON object per event, tagged by "type", its members written one by one in a fixed order
// (never through a map): {"type":"delta","text":...}; {"type":"tool", the tool event's
// members in byte order of their keys}; {"type":"review","id","title","message",
// "destructive","questions","command"} with null for an absent questions or command;
// {"type":"done"}. A failed turn sends nothing for its failure: that is the command's result.
//
// Events of one turn are sent from the turn's task, one at a time.
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/channel.hpp"

namespace quarvel {

struct AgentDelta {
  static constexpr std::string_view kType = "delta";
  std::string text;  // a piece of the answer, as the model sent it
};

struct AgentToolEvent {
  static constexpr std::string_view kType = "tool";
  Json event;  // the stored tool event object; null adds no members
};

struct AgentReview {
  static constexpr std::string_view kType = "review";
  std::string id;  // what the page sends back as reviewId
  std::string title;
  std::string message;
  bool destructive = false;
  Json questions;  // null when the card has none
  Json command;    // null when the card has none
};

struct AgentDone {
  static constexpr std::string_view kType = "done";
};

using AgentEvent = std::variant<AgentDelta, AgentToolEvent, AgentReview, AgentDone>;

// The event's JSON text. Fails only for a tool event that is neither an object nor null.
Result<std::string> agent_event_json_text(const AgentEvent& event);

// Writes the event and hands it to the channel; the channel's own failure passes through.
Status serialize_agent_event(const Channel& channel, const AgentEvent& event);

// The same, with every failure turned into run_text::kChannelClosed.
Status send_agent_event(const Channel& channel, const AgentEvent& event);

}  // namespace quarvel
