/*
 * Turns each agent event into one compact JSON object and sends it over the page's channel.
 * agent_event_json_text opens the object with the alternative's kType tag, lets the Writer visitor
 * append that alternative's members, then closes the brace. serialize_agent_event passes the
 * channel's failure through, and send_agent_event folds every failure into the single
 * closed-channel text.
 */
#include "local_agent/run/agent_events.hpp"

#include "local_agent/run/run_texts.hpp"

namespace quarvel {
namespace {

// Events go to the page as they are made; most are short pieces of text.
constexpr std::size_t kEventBufferStart = 128;

// Writes the leading comma too, which holds only because the "type" member is always written
// first.
void append_member(std::string& out, std::string_view key) {
  out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
}

// Holds a reference into the caller's buffer, so it lives only for the one std::visit call.
struct Writer {
  std::string& out;

  Status operator()(const AgentDelta& delta) const {
    append_member(out, "text");
    append_json_string(out, delta.text);
    return {};
  }
  Status operator()(const AgentToolEvent& tool) const {
    // A null event yields just {"type":"tool"}; an array or scalar fails, and nothing is sent.
    if (tool.event.is_null()) return {};
    if (!tool.event.is_object()) return fail("a tool event must be a JSON object");
    for (const auto& [key, value] : tool.event.items()) {
      append_member(out, key);
      out += write_json(value);
    }
    return {};
  }
  Status operator()(const AgentReview& review) const {
    append_member(out, "id");
    append_json_string(out, review.id);
    append_member(out, "title");
    append_json_string(out, review.title);
    append_member(out, "message");
    append_json_string(out, review.message);
    append_member(out, "destructive");
    out += review.destructive ? "true" : "false";
    append_member(out, "questions");
    out += write_json(review.questions);
    append_member(out, "command");
    out += write_json(review.command);
    return {};
  }
  Status operator()(const AgentDone&) const { return {}; }
};

}  // namespace

Result<std::string> agent_event_json_text(const AgentEvent& event) {
  std::string out;
  out.reserve(kEventBufferStart);
  out += "{\"type\":";
  append_json_string(out, std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kType; }, event));
  // On failure the half-written buffer is dropped and only the error goes back.
  if (auto written = std::visit(Writer{out}, event); !written) return fail(std::move(written.error()));
  out.push_back('}');
  return out;
}

Status serialize_agent_event(const Channel& channel, const AgentEvent& event) {
  auto text = agent_event_json_text(event);
  if (!text) return fail(std::move(text.error()));
  return channel.send_json_text(*text);
}

Status send_agent_event(const Channel& channel, const AgentEvent& event) {
  // Any failure is replaced, whether it came from writing the event or from the channel.
  if (!serialize_agent_event(channel, event)) return fail(std::string(run_text::kChannelClosed));
  return {};
}

}  // namespace quarvel
